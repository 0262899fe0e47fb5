/*
 * Measures how strong one tone is in a sound file. read_channel picks a single channel out of the
 * interleaved frames, and component_amplitude correlates those samples with the wanted frequency,
 * using the sample rate that read_channel can report.
 */
#include "tone_analysis.h"

#include "base/audio_file.h"

#include <cmath>
#include <numbers>

namespace tonvale::testing {

std::vector<double> read_channel(const QString& path, int channel, int* sample_rate)
{
    SF_INFO info{};
    SndfileHandle file = open_sound_file(path, SFM_READ, &info);
    // On this path *sample_rate stays untouched.
    if (!file || channel >= info.channels)
        return {};
    std::vector<double> all(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_double(file.get(), all.data(), info.frames);
    std::vector<double> one(static_cast<std::size_t>(info.frames));
    for (std::size_t i = 0; i < one.size(); ++i)
        one[i] = all[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(channel)];
    if (sample_rate)
        *sample_rate = info.samplerate;
    return one;
}

double component_amplitude(const std::vector<double>& signal, double frequency, int sample_rate)
{
    const double samples_per_period = sample_rate / frequency;
    const auto periods = static_cast<std::size_t>(static_cast<double>(signal.size()) / samples_per_period);
    // At 8000 Hz, 1000 samples of a 300 Hz tone hold 37.5 periods; 37 are kept, which is 987
    // samples. The signal must hold at least one period, or n is zero.
    const auto n = static_cast<std::size_t>(std::llround(static_cast<double>(periods) * samples_per_period));
    double in_phase = 0.0;
    double quadrature = 0.0;
    for (std::size_t i = 0; i < n && i < signal.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sample_rate;
        in_phase += signal[i] * std::sin(phase);
        quadrature += signal[i] * std::cos(phase);
    }
    // A squared sine averages one half, hence the factor 2; hypot makes the result independent of
    // the tone's phase.
    return 2.0 * std::hypot(in_phase, quadrature) / static_cast<double>(n);
}

}  // namespace tonvale::testing
