#pragma once

#include "base/records.h"

#include <QString>

#include <sndfile.h>

#include <vector>

namespace tonvale::testing {

struct SineTone {
    double frequency = 1000.0;
    double peak_dbfs = -23.0;   // amplitude of the sine's crest
    double phase_deg = 0.0;
    double seconds = 3.0;
    int sample_rate = 48000;
    int channels = 2;           // the same sine in every channel
    double fade_seconds = 0.0;  // raised-cosine fade in and out
};

// Interleaved samples of a sine.
std::vector<float> sine_samples(const SineTone& sine);

// Writes a sine as a WAV file; returns false when it cannot.
bool write_sine_wav(const QString& path, const SineTone& sine, int subtype = SF_FORMAT_PCM_24);

// Writes interleaved samples as a WAV file.
bool write_samples_wav(const QString& path, const std::vector<float>& samples, int channels, int sample_rate,
                       int subtype);

// Adds `b` to `a`, sample by sample (both interleaved alike).
void mix_into(std::vector<float>& a, const std::vector<float>& b);

// Writes silence as a WAV file.
bool write_silence_wav(const QString& path, double seconds, int sample_rate = 44100, int channels = 2);

// The record of a successfully saved unified file at `path`, as the saving
// stage hands it to the ALAC and CD passes.
SavedFile saved_unified_file(const QString& path);

// Writes `bytes` of anything to a file.
bool write_bytes(const QString& path, const QByteArray& bytes);

}  // namespace tonvale::testing
