#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tonvale {

// What tells one state of a file from another without reading it: its size,
// the time it was last written and the time its entry last changed (which a
// file replaced by another of the same size and time still changes), to the
// millisecond.
struct FileStamp {
    std::int64_t size = -1;
    std::int64_t modified_ms = 0;
    std::int64_t changed_ms = 0;

    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const QString& path);

// The mean of each channel's samples (the DC component the gain routine
// removes from that channel), with the state of the file they were taken
// from: a stage that finds the file changed sums them again.
struct SampleMean {
    std::vector<double> values;  // one per channel
    FileStamp stamp;
};

// Sums a file's samples block by block, in file order, to each channel's
// mean as one running double-precision sum of that channel's float reads
// gives it, to the last bit. Blocks hold whole frames, channels interleaved,
// as float reads, or as 16-bit samples as stored (whose float reads are the
// stored values times 2^-15). Also tells whether every channel holds one
// value throughout (a constant offset, or digital silence).
class SampleMeanSum {
public:
    // `subtype`: libsndfile's subtype of the file; `total_samples`: how many
    // samples it holds (an upper bound will do).
    SampleMeanSum(int subtype, std::int64_t total_samples, int channels);

    void add(std::span<const float> block);
    void add(std::span<const std::int16_t> block);
    std::vector<double> means() const;
    // Every sample equals its channel's first sample (true for no samples).
    bool constant() const { return _constant; }

private:
    template <typename Sample>
    void _check_constant(std::span<const Sample> block);

    int _channels = 1;
    bool _exact_in_any_order = false;
    // Per channel; floats in four running sums a channel where their order
    // does not matter, so that the processor adds them side by side.
    std::vector<double> _sums;
    std::vector<std::int64_t> _integer_sums;
    std::vector<float> _first;
    std::int64_t _frames = 0;
    bool _constant = true;
};

}  // namespace tonvale
