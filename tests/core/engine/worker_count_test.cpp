/*
 * Checks, through tables of inputs and expected values, how many workers are chosen, first from
 * the processor count and an optional request, then from the sizes of the files to process.
 */
#include "engine/worker_count.h"

#include <gtest/gtest.h>

using namespace tonvale;

TEST(WorkerCount, DefaultFromLogicalProcessors)
{
    // Without a request the results follow the larger of half the processors, rounded down, and
    // the processor count capped at 4: 9 gives 4 and 10 gives 5. A request is capped at the
    // processor count, so 16 on 8 gives 8.
    const struct {
        int processors;
        std::optional<int> requested;
        int workers;
    } cases[] = {
        {1, {}, 1}, {2, {}, 2}, {3, {}, 3}, {4, {}, 4}, {8, {}, 4}, {9, {}, 4}, {10, {}, 5}, {16, {}, 8},
        {8, 16, 8}, {8, 2, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(default_worker_count(c.processors, c.requested), c.workers)
            << c.processors << " processors, requested " << c.requested.value_or(-1);
}

TEST(WorkerCount, SizeClasses)
{
    constexpr std::int64_t MIB = 1048576;
    // In the first row the average is only about 93 MiB, so the 250 MiB file alone makes the batch
    // very large.
    const struct {
        std::vector<std::int64_t> sizes;
        int original_workers;
        int workers;
        const char* category;
    } cases[] = {
        {{10 * MIB, 20 * MIB, 250 * MIB}, 4, 1, "very large"},
        {{200 * MIB}, 8, 1, "very large"},                     // exactly 200 MiB
        {{200 * MIB - 1, 60 * MIB}, 4, 2, "large"},            // average just above 100 MiB
        {{150 * MIB, 90 * MIB}, 4, 2, "large"},                // average 120 MiB
        {{150 * MIB, 90 * MIB}, 1, 1, "large"},
        {{60 * MIB}, 1, 2, "medium"},                          // never below two
        {{60 * MIB}, 4, 3, "medium"},
        {{60 * MIB}, 2, 2, "medium"},
        {{50 * MIB, 50 * MIB}, 4, 3, "medium"},                // exactly 50 MiB
        {{50 * MIB - 1}, 4, 4, "small"},
        {{1000, 0}, 3, 3, "small"},
    };
    for (const auto& c : cases) {
        const auto sizing = size_workers_for_files(c.sizes, c.original_workers);
        ASSERT_TRUE(sizing.has_value());
        EXPECT_EQ(sizing->workers, c.workers) << c.category;
        EXPECT_EQ(sizing->size_category, QString::fromLatin1(c.category));
    }
    // An empty list and a list of zero sizes both yield no sizing, while a single non-zero size is
    // enough for a result.
    EXPECT_FALSE(size_workers_for_files({}, 4).has_value());
    EXPECT_FALSE(size_workers_for_files({0, 0}, 4).has_value());
}
