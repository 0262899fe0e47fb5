#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <span>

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

// The mean of all samples of all channels of a file (the DC component the
// gain routine removes), with the state of the file it was taken from: a
// stage that finds the file changed sums it again.
struct SampleMean {
    double value = 0.0;
    FileStamp stamp;
};

// Sums a file's samples block by block, in file order, to the mean that one
// running double-precision sum of their float reads gives, to the last bit.
// Blocks are float reads, or 16-bit samples as stored (whose float reads are
// the stored values times 2^-15).
class SampleMeanSum {
public:
    // `subtype`: libsndfile's subtype of the file; `total_samples`: how many
    // samples it holds (an upper bound will do).
    SampleMeanSum(int subtype, std::int64_t total_samples);

    void add(std::span<const float> block);
    void add(std::span<const std::int16_t> block);
    double mean() const;

private:
    bool _exact_in_any_order = false;
    double _sums[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t _integer_sum = 0;
    std::int64_t _count = 0;
};

}  // namespace tonvale
