/*
 * Finds how many files the process may hold open and fits a number of workers to such a limit. The
 * soft limit is raised once per process, but read afresh on each call.
 */
#include "base/descriptor_limit.h"

#include <algorithm>
#include <climits>
#include <mutex>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace tonvale {

int open_file_limit()
{
#ifdef _WIN32
    return INT_MAX;  // handles, not descriptors, and no small limit on them
#else
    static std::once_flag raised;
    std::call_once(raised, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
        return INT_MAX;
    return static_cast<int>(limit.rlim_cur);
#endif
}

int workers_for_open_files(int workers, int open_files)
{
    // A limit of 256 gives (256 - 16) / 16 = 15 workers; below 32 the result is 0 or less, hence
    // the floor of one.
    const int fit = (open_files - DESCRIPTORS_RESERVED) / DESCRIPTORS_PER_WORKER;
    return std::max(1, std::min(workers, fit));
}

}  // namespace tonvale
