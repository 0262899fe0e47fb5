#pragma once

#include "base/constants.h"
#include "base/run_context.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tonvale {

struct TrimBatch;

// The tunable values of silence detection; each pool task of a batch gets a
// copy and builds its own trimmer from it.
struct TrimSettings {
    double silence_threshold_db = DEFAULT_SILENCE_THRESHOLD;     // dBFS; a frame below it is silent
    double min_silence_duration = DEFAULT_SILENCE_MIN_DURATION;  // seconds; shorter silences count as sound
    double head_keep_duration = DEFAULT_HEAD_KEEP;               // seconds kept before the first sound
    double tail_keep_duration = DEFAULT_TAIL_KEEP;               // seconds kept from the start of the last sound
    double frame_length = DEFAULT_SILENCE_FRAME_LENGTH;          // seconds
    double hop_overlap = DEFAULT_SILENCE_HOP_OVERLAP;            // fraction of a frame
    // The gain the file is about to get, in dB: silence is judged on the
    // signal as it will be written, the threshold applying to the input
    // raised by it. 0: judged on the input as it is.
    double level_gain_db = 0.0;
};

// How long the fade at a kept edge lasts: a cut lands in silence, and the
// fade takes what is left of it to nothing, so the output starts and ends
// without a step.
inline constexpr double EDGE_FADE_SECONDS = 0.02;

// Durations before and after trimming one file, in seconds.
struct TrimInfo {
    double original_duration = 0.0;
    double new_duration = 0.0;
    double head_removed = 0.0;
    double tail_removed = 0.0;
    double total_removed = 0.0;
    double removal_percentage = 0.0;
};

// Per-frame silence flags, in time order, after the minimum-duration filter.
struct SilenceFrames {
    std::vector<bool> silent;
    std::int64_t hop = 0;         // samples between frame starts
    std::int64_t frame_size = 0;  // samples in one frame
};

// The kept range: from `head` up to, not including, `tail` (sample positions).
struct TrimPoints {
    std::int64_t head = 0;
    std::int64_t tail = 0;
};

// Cuts leading and trailing silence, never silence inside the music. The
// settings are fixed for the trimmer's life, so one instance can serve a
// whole batch on the calling thread.
class SilenceTrimmer {
public:
    // Its lines and progress go where `ctx` says.
    explicit SilenceTrimmer(const TrimSettings& settings = {}, bool verbose = false,
                            std::function<bool()> cancel_callback = {},
                            const RunContext& ctx = RunContext::standalone());

    // `samples` are interleaved over `channels`; the RMS of a frame is taken
    // over all channels together. Throws std::invalid_argument when the
    // framing gives a frame or hop below one sample.
    SilenceFrames detect_silence_boundaries(std::span<const float> samples, int channels, int sample_rate) const;
    TrimPoints find_trim_points(std::span<const float> samples, int channels, int sample_rate) const;

    // Trims one file into `output_path` in the input's own format and subtype,
    // with its tags; each edge where something was cut fades in or out over
    // EDGE_FADE_SECONDS. Nothing, after one printed line, on any failure; then
    // `why` (when given) says why in a few words ("not a readable audio
    // file: Format not recognised.").
    std::optional<TrimInfo> trim_silence(const QString& input_path, const QString& output_path,
                                         QString* why = nullptr) const;

    // Trims every file into `trimmed_dir`; see batch_trimming.h. `level_gains`
    // holds each file's planned gain (TrimSettings::level_gain_db), in list
    // order; a file without one is judged as it is.
    TrimBatch process_files(const QStringList& wav_files, const QString& trimmed_dir, int cores_to_use = 1,
                            bool parallel = true, const std::vector<double>& level_gains = {}) const;

    const TrimSettings& settings() const { return _settings; }
    bool verbose() const { return _verbose; }
    const RunContext& context() const { return _ctx; }

private:
    class BlockEnergies;
    BlockEnergies start_energies(int channels, int sample_rate) const;
    SilenceFrames silence_frames(const BlockEnergies& energies, int sample_rate) const;
    TrimPoints trim_points(const SilenceFrames& frames, std::int64_t length, int sample_rate) const;

    TrimSettings _settings;
    bool _verbose = false;
    std::function<bool()> _cancel_callback;
    RunContext _ctx;
};

}  // namespace tonvale
