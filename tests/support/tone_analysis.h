#pragma once

#include <QString>

#include <cmath>
#include <vector>

namespace tonvale::testing {

// One channel of a sound file as doubles (full scale 1.0); empty when the
// file cannot be read.
std::vector<double> read_channel(const QString& path, int channel = 0, int* sample_rate = nullptr);

// Amplitude of the sine component at `frequency` (full scale 1.0), by
// correlation with a sine and a cosine over a whole number of periods.
double component_amplitude(const std::vector<double>& signal, double frequency, int sample_rate);

inline double to_db(double amplitude_ratio)
{
    return 20.0 * std::log10(amplitude_ratio);
}

}  // namespace tonvale::testing
