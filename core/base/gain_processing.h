#pragma once

#include "base/audio_file.h"
#include "base/sample_mean.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace tonvale {

// Source of the triangular dither values d in [-1, 1]. The default source
// is safe to use from many threads at once and is never seeded, so two
// conversions of the same block differ.
class DitherSource {
public:
    virtual ~DitherSource() = default;
    virtual double next() = 0;
};

inline constexpr double DITHER_SCALE = 3.0517578125e-05;  // 2^-15
inline constexpr double INT16_OUTPUT_MULTIPLIER = 32767.0;

enum class SampleType { Float64, Float32, Int16, Int32 };

using SampleBuffer = std::variant<std::vector<double>, std::vector<float>, std::vector<std::int16_t>, std::vector<std::int32_t>>;

// Converts double samples (full scale +-1.0) to `target_dtype`. 16-bit
// targets get triangular dither, unless the source file was 32-bit float,
// whose samples then stay float. `dither` null: the default source.
SampleBuffer apply_triangular_dither(const std::vector<double>& audio_data, SampleType target_dtype,
                                     std::optional<int> original_subtype, DitherSource* dither = nullptr);

// The widest vector instructions the default dither source may use: all the
// processor has, unless a test narrows them to reach the narrower paths.
enum class DitherPath { Widest, Sse2, Scalar };
void set_dither_path(DitherPath path);
// For tests of the rounding: the default source draws 0 on every path.
void set_zero_dither(bool zero);

// apply_triangular_dither's 16-bit conversion of `in` into `out` (as many samples).
void dither_to_int16(std::span<const double> in, std::span<std::int16_t> out, DitherSource* dither = nullptr);

// A file read afresh a block at a time as the gain routine's output: each
// channel's own mean removed from it and the gain applied in double
// precision, each block then made into the block a file of its subtype is
// measured and written as (32-bit float, or dithered 16-bit integers for
// 16-bit sources) by apply_triangular_dither's rules. One after the other,
// the blocks hold what the routine gives for the whole file, without the file
// ever being in memory.
class GainedStream {
public:
    // `known_mean`: the file's channel means, used when the file is still as
    // it was when they were taken; otherwise a first pass over the file sums
    // them.
    // Null, with the error in `error`, when the file cannot be read.
    static std::unique_ptr<GainedStream> open(const QString& path, double gain_db,
                                              const std::optional<SampleMean>& known_mean, QString* error);

    int channels() const { return _info.channels; }
    int sample_rate() const { return _info.sample_rate; }
    std::int64_t frames() const { return _info.frames; }
    int format() const { return _info.format; }  // the source's container | subtype
    const std::vector<int>& channel_map() const { return _info.channel_map; }
    bool is_int16() const { return _info.subtype() == SF_FORMAT_PCM_16; }
    const std::vector<double>& means() const { return _means; }
    // The state of the file when it was opened.
    const std::optional<FileStamp>& source_stamp() const { return _stamp; }

    // From now on the samples pass as they are: no mean removed, no gain,
    // no dither (for digital silence, which must stay exactly so).
    void pass_unchanged();

    // Reads the next block; false at the end of the file, or when reading
    // failed, which error() then tells.
    bool next();
    QString error() const { return _error; }
    // The block read last, in its output form, valid until the next call.
    // For 16-bit sources each call draws fresh dither (`dither` null: the
    // default source).
    SampleBlock output(DitherSource* dither = nullptr);
    // The block read last before its conversion, in double precision, for
    // writers that convert to a wider integer format themselves (24- and
    // 32-bit sources; worked out once a block with output()). Not for 16-bit
    // sources, whose output is the dithered one.
    SampleBlock exact_output();
    // Back to the start of the file.
    bool rewind();

private:
    bool _wants_exact_output() const;
    GainedStream(SndfileHandle file, const SoundFileInfo& info, double gain);

    // Reads up to one block into the raw buffer; the samples read.
    std::size_t read_block();

    SndfileHandle _file;
    SoundFileInfo _info;
    double _gain = 1.0;
    std::vector<double> _means;  // one per channel
    bool _unchanged = false;
    std::optional<FileStamp> _stamp;
    std::int64_t _frames_read = 0;
    std::size_t _count = 0;  // samples in the raw buffer
    QString _error;
    QString _path;
    std::vector<float> _raw_float, _out_float;
    std::vector<double> _out_double;
    bool _exact_ready = false;  // _out_double holds the block read last
    std::vector<std::int16_t> _raw_int16, _out_int16;
};

}  // namespace tonvale
