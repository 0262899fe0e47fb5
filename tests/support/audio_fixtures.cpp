/*
 * Synthesises interleaved float audio and saves it as WAV through write_wav, whose empty result is
 * turned into true here. The sine writer builds its samples with sine_samples first, while the
 * other writers take samples or make silence themselves. Two helpers stand apart: one writes raw
 * bytes, the other fills in a record without touching the disk.
 */
#include "audio_fixtures.h"

#include "base/audio_file.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonvale::testing {

std::vector<float> sine_samples(const SineTone& sine)
{
    const auto frames = static_cast<size_t>(sine.seconds * sine.sample_rate);
    // Decibels to linear amplitude: -20 dBFS gives 0.1.
    const double amplitude = std::pow(10.0, sine.peak_dbfs / 20.0);
    const double phase = sine.phase_deg * std::numbers::pi / 180.0;
    const auto fade_frames = static_cast<size_t>(sine.fade_seconds * sine.sample_rate);
    std::vector<float> samples(frames * static_cast<size_t>(sine.channels));
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sine.sample_rate;
        double envelope = 1.0;
        if (fade_frames > 0) {
            // Distance to the nearer end of the file, which makes the fade symmetrical. With 480
            // fade frames the envelope is 0 at the first and last frame and 0.5 at 240 frames in.
            // The subtraction cannot wrap, as i stays below frames.
            const size_t edge = std::min(i, frames - 1 - i);
            if (edge < fade_frames)
                envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / static_cast<double>(fade_frames));
        }
        const auto value = static_cast<float>(envelope * amplitude * std::sin(2.0 * std::numbers::pi * sine.frequency * t + phase));
        for (int c = 0; c < sine.channels; ++c)
            samples[i * static_cast<size_t>(sine.channels) + static_cast<size_t>(c)] = value;
    }
    return samples;
}

bool write_sine_wav(const QString& path, const SineTone& sine, int subtype)
{
    const auto samples = sine_samples(sine);
    return write_wav(path, SampleBlock{std::span<const float>(samples), sine.channels}, sine.sample_rate, subtype).isEmpty();
}

bool write_samples_wav(const QString& path, const std::vector<float>& samples, int channels, int sample_rate,
                       int subtype)
{
    return write_wav(path, SampleBlock{std::span<const float>(samples), channels}, sample_rate, subtype).isEmpty();
}

void mix_into(std::vector<float>& a, const std::vector<float>& b)
{
    // Stops at the shorter buffer: a longer `a` keeps its tail and a longer `b` is cut. Sums are
    // not clamped, so they can pass full scale.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        a[i] += b[i];
}

bool write_silence_wav(const QString& path, double seconds, int sample_rate, int channels)
{
    // The cast cuts to whole frames before the channels are multiplied in, so no partial frame is
    // written.
    const std::vector<float> samples(static_cast<size_t>(seconds * sample_rate) * static_cast<size_t>(channels), 0.0f);
    return write_wav(path, SampleBlock{std::span<const float>(samples), channels}, sample_rate, SF_FORMAT_PCM_16).isEmpty();
}

bool write_bytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A failed write returns -1 and a short one a smaller count, so both give false; empty `bytes`
    // still creates an empty file.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

SavedFile saved_unified_file(const QString& path)
{
    SavedFile file;
    file.file_name = QFileInfo(path).fileName();
    file.success = true;
    file.output_path = path;
    file.output_filename = file.file_name;
    return file;
}

}  // namespace tonvale::testing
