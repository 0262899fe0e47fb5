#pragma once

#include "audio_file.h"

#include <QString>

#include <cstdint>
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

// A file read afresh with a gain applied: the mean of all samples of all
// channels removed, then the linear gain applied, all in double precision.
struct GainedAudio {
    std::vector<double> samples;  // interleaved
    int channels = 0;
    int sample_rate = 0;
    int format = 0;  // the source's container | subtype
};
struct GainedAudioResult {
    std::optional<GainedAudio> audio;
    QString error;
};
GainedAudioResult read_with_gain(const QString& path, double gain_db);

// The mean of all samples of all channels, summed in file order in double
// precision: the DC component that the gain routine removes.
double sample_mean(std::span<const float> samples);

// The block a file of `subtype` is measured and written as: 32-bit float,
// or dithered 16-bit integers for 16-bit sources.
struct OutputBlock {
    std::variant<std::vector<float>, std::vector<std::int16_t>> samples;
    int channels = 0;

    SampleBlock view() const;
};
OutputBlock make_output_block(const GainedAudio& audio, DitherSource* dither = nullptr);

// read_with_gain and make_output_block in one pass over the file's float
// samples: the same block, without the whole-file double copy between them
// (a float block is made in place of the samples read).
struct GainedOutput {
    OutputBlock block;
    int sample_rate = 0;
    int format = 0;  // the source's container | subtype
};
struct GainedOutputResult {
    std::optional<GainedOutput> output;
    QString error;
};
GainedOutputResult read_output_block(const QString& path, double gain_db, DitherSource* dither = nullptr);

}  // namespace tonvale
