#pragma once

namespace tonvale {

// How many files this process may hold open at once. The first call raises
// the soft limit to the hard one where the system allows it; a very large
// or absent limit reads as a large number.
int open_file_limit();

// The descriptors one worker holds at most while it works: the FFmpeg
// child's pipes and captured streams, the file read and the file written,
// and those of the stage that follows it.
inline constexpr int DESCRIPTORS_PER_WORKER = 16;
// Those the program holds for itself: its own streams, libraries, the log.
inline constexpr int DESCRIPTORS_RESERVED = 16;

// `workers`, or fewer so that they fit in `open_files` descriptors; at
// least one.
int workers_for_open_files(int workers, int open_files);

}  // namespace tonvale
