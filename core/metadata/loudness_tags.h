#pragma once

#include "base/run_context.h"

#include <QString>

#include <map>
#include <optional>

namespace tonvale {

// The loudness figures a player reads to play a track, or the album it
// belongs to, at a common loudness: gains in dB and linear true peaks (1.0
// is full scale).
struct LoudnessTagValues {
    double track_gain_db = 0.0;
    double track_peak = 0.0;
    std::optional<double> album_gain_db;
    std::optional<double> album_peak;
};

// The gain reference of the tags, in LUFS.
inline constexpr double LOUDNESS_TAG_REFERENCE_LUFS = -18.0;

// "-8.52 dB", "0.00 dB", "3.10 dB": two decimals, a sign only when negative.
QString loudness_gain_text(double db);
// "0.944061": six decimals.
QString loudness_peak_text(double linear);

// The gain that brings a signal of `lufs` integrated loudness to the
// reference loudness.
double replaygain_from_lufs(double lufs);
// 10^(db/20).
double linear_from_db(double db);

// Stores the figures in the file's own place for them, by its extension:
// in a WAV file as ID3v2 (version 2.3) TXXX frames REPLAYGAIN_TRACK_GAIN,
// REPLAYGAIN_TRACK_PEAK, REPLAYGAIN_ALBUM_GAIN and REPLAYGAIN_ALBUM_PEAK; in
// a FLAC file as Vorbis comments of these names; in an M4A file as the freeform atoms "----:com.apple.iTunes:replaygain_track_gain"
// and so on; an album figure only when it is given. Every earlier frame or
// atom of these four names (in any case) goes, the album ones as well when
// no album figures are given, since they would not belong with the new
// track figures; every other frame or atom, a WAV file's INFO list and the
// audio stay as they are. Returns false after printing a warning when a
// figure is not a finite number, or the file is of another kind or cannot be
// saved.
bool write_loudness_tags(const QString& path, const LoudnessTagValues& values, const RunContext& ctx = RunContext::standalone());

// The four figures as the file stores them, keyed by their upper-case
// names ("REPLAYGAIN_TRACK_GAIN" -> "-8.52 dB"); the ones it lacks are
// missing. Empty for a file that cannot be read, is of another kind, or is
// a WAV file that write_loudness_tags would refuse.
std::map<QString, QString> read_loudness_tags(const QString& path);

}  // namespace tonvale
