#include "base/stage_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace tonvale;
using namespace std::chrono_literals;

TEST(StagePool, HandsResultsOverInCompletionOrder)
{
    // Task 0 is slow, so with two workers the others finish before it.
    std::vector<std::function<int()>> tasks;
    tasks.emplace_back([] { std::this_thread::sleep_for(300ms); return 0; });
    for (int i = 1; i < 4; ++i)
        tasks.emplace_back([i] { std::this_thread::sleep_for(20ms); return i; });

    std::vector<int> order;
    const bool completed = run_stage<int>(2, std::move(tasks), [&](int&& r) { order.push_back(r); return true; });
    EXPECT_TRUE(completed);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back(), 0);
}

TEST(StagePool, CancelWithdrawsUnstartedTasksAndWaitsForRunningOnes)
{
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::vector<std::function<int()>> tasks;
    for (int i = 0; i < 10; ++i)
        tasks.emplace_back([&, i] {
            ++started;
            std::this_thread::sleep_for(i == 0 ? 10ms : 200ms);
            ++finished;
            return i;
        });

    int handed = 0;
    // The verdict takes a while: no task may start before it is in.
    const bool completed = run_stage<int>(2, std::move(tasks), [&](int&&) {
        ++handed;
        std::this_thread::sleep_for(50ms);
        return false;
    });

    EXPECT_FALSE(completed);
    EXPECT_EQ(handed, 1);
    // Task 0 and the one running beside it, nothing more.
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(finished.load(), started.load()) << "a running task was abandoned";
}

TEST(StagePool, AnEscapedExceptionEndsTheStageAndReachesTheCaller)
{
    std::vector<std::function<int()>> tasks;
    tasks.emplace_back([]() -> int { throw std::runtime_error("boom"); });
    tasks.emplace_back([] { return 1; });
    EXPECT_THROW(run_stage<int>(1, std::move(tasks), [](int&&) { return true; }), std::runtime_error);
}

TEST(StagePool, MoreWorkersThanTasksAndNoTasks)
{
    std::vector<std::function<int()>> tasks{[] { return 7; }};
    int sum = 0;
    EXPECT_TRUE(run_stage<int>(8, std::move(tasks), [&](int&& r) { sum += r; return true; }));
    EXPECT_EQ(sum, 7);
    EXPECT_TRUE(run_stage<int>(2, {}, [](int&&) { return true; }));
}

TEST(StagePool, TwoPartTasksHandEveryResultOverAndStopOnCancel)
{
    std::atomic<int> first_parts{0};
    std::atomic<int> second_parts{0};
    auto make_tasks = [&](int count) {
        std::vector<TwoPartTask<int>> tasks;
        for (int i = 0; i < count; ++i)
            tasks.emplace_back([&, i]() -> std::function<int()> {
                ++first_parts;
                return [&, i] {
                    std::this_thread::sleep_for(20ms);
                    ++second_parts;
                    return i;
                };
            });
        return tasks;
    };

    int sum = 0;
    EXPECT_TRUE(run_two_part_stage<int>(2, make_tasks(6), [&](int&& r) { sum += r; return true; }));
    EXPECT_EQ(sum, 0 + 1 + 2 + 3 + 4 + 5);

    first_parts = 0;
    second_parts = 0;
    int handed = 0;
    EXPECT_FALSE(run_two_part_stage<int>(1, make_tasks(10), [&](int&&) {
        ++handed;
        std::this_thread::sleep_for(50ms);
        return false;
    }));
    EXPECT_EQ(handed, 1);
    // With one worker: the task handed over and the one prepared beside it.
    EXPECT_LE(first_parts.load(), 2);
    EXPECT_EQ(second_parts.load(), first_parts.load()) << "a started task was abandoned halfway";
}
