#pragma once

// Built-in defaults of the engine. The window takes its own defaults from
// here too, so each value exists exactly once.

namespace tonvale {

// The project's version, set in one place: the top CMakeLists.txt.
inline constexpr const char* VERSION = TONVALE_VERSION;

inline constexpr double DEFAULT_TARGET_TP = -0.5;
// The ceilings a run accepts: above full scale the files would clip, far
// below it they would be close to silence.
inline constexpr double MIN_TARGET_TP = -20.0;
inline constexpr double MAX_TARGET_TP = 0.0;
inline constexpr int DEFAULT_MAX_ITERATIONS = 10;
inline constexpr double DEFAULT_TP_CONVERGENCE = 0.01;
inline constexpr int DEFAULT_MAX_WORKERS = 4;

inline constexpr double DEFAULT_SILENCE_THRESHOLD = -50.0;
inline constexpr double DEFAULT_SILENCE_MIN_DURATION = 0.05;
inline constexpr double DEFAULT_SILENCE_FRAME_LENGTH = 0.1;
inline constexpr double DEFAULT_SILENCE_HOP_OVERLAP = 0.5;
inline constexpr double DEFAULT_HEAD_KEEP = 0.2;
inline constexpr double DEFAULT_TAIL_KEEP = 1.0;

// A one-channel track is measured as it plays: on two speakers.
inline constexpr bool DEFAULT_MONO_AS_DUAL_MONO = true;

inline constexpr int DEFAULT_FFMPEG_CHECK_TIMEOUT = 10;
inline constexpr int DEFAULT_TRUE_PEAK_TIMEOUT = 30;
inline constexpr int DEFAULT_ALAC_TIMEOUT = 120;
inline constexpr long long MIN_VALID_FILE_SIZE = 1000;

inline constexpr int DEFAULT_AMBIGUOUS_WIDTH = 1;

// Characters that cannot stand in a folder name on every platform we ship to.
inline constexpr const char* INVALID_FILENAME_CHARS = "<>:\"/\\|?*";

}  // namespace tonvale
