#pragma once

#include "base/audio_file.h"
#include "base/gain_processing.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace tonvale::testing {

// The gain routine written plainly over a whole file, for the streamed one to
// be checked against: the float read of every sample, its channel's mean
// (one running sum a channel in file order, in double precision) removed,
// then the linear gain applied in double precision.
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

// Each channel's mean: one running sum a channel, in file order, in double
// precision.
std::vector<double> channel_means(std::span<const float> samples, int channels);

// The block a file of its subtype is measured and written as: 32-bit float,
// or dithered 16-bit integers for 16-bit sources, each dither value drawn
// from `dither` (none: no dither).
struct OutputBlock {
    std::variant<std::vector<float>, std::vector<std::int16_t>> samples;
    int channels = 0;

    SampleBlock view() const;
};
OutputBlock make_output_block(const GainedAudio& audio, DitherSource* dither = nullptr);

}  // namespace tonvale::testing
