#include "base/stage_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace tonvale;
using namespace std::chrono_literals;

TEST(StagePool, HandsResultsOverInCompletionOrder)
{
    // Task 0 is slow, so with two workers the others finish before it.
    std::vector<std::function<int()>> tasks;
    // While one worker sleeps 300 ms here, the other gets through tasks 1 to 3 in about 60 ms, so
    // 0 comes last.
    tasks.emplace_back([] { std::this_thread::sleep_for(300ms); return 0; });
    for (int i = 1; i < 4; ++i)
        tasks.emplace_back([i] { std::this_thread::sleep_for(20ms); return i; });

    std::vector<int> order;
    const bool completed = run_stage<int>(2, std::move(tasks), [&](int&& r) { order.push_back(r); return true; });
    EXPECT_TRUE(completed);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back(), 0);
}

namespace {

// Until it is opened, whoever waits at it waits.
class Gate {
public:
    void open()
    {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _open; });
    }
    // Waits at most `limit`: for an opening that must not come.
    bool wait_for(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

}  // namespace

// Task 0 ends once task 1 runs beside it; task 1 runs until the verdict on
// task 0 is in. No third task may start before that verdict: a cancel said
// there withdraws everything not yet started.
TEST(StagePool, CancelWithdrawsUnstartedTasksAndWaitsForRunningOnes)
{
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    Gate second_started;
    Gate verdict_given;
    std::vector<std::function<int()>> tasks;
    for (int i = 0; i < 10; ++i)
        tasks.emplace_back([&, i] {
            if (++started == 2)
                second_started.open();
            if (i == 0)
                second_started.wait();
            else
                verdict_given.wait();
            ++finished;
            return i;
        });

    int handed = 0;
    const bool completed = run_stage<int>(2, std::move(tasks), [&](int&&) {
        ++handed;
        verdict_given.open();
        return false;
    });

    EXPECT_FALSE(completed);
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(started.load(), 2) << "task 0 and the one running beside it, nothing more";
    EXPECT_EQ(finished.load(), started.load()) << "a running task was abandoned";
}

// A verdict that throws ends the stage as a cancel would: the running task
// is waited for, nothing more starts, and the exception reaches the caller.
TEST(StagePool, AVerdictThatThrowsEndsTheStage)
{
    for (const bool two_parts : {false, true}) {
        SCOPED_TRACE(two_parts);
        std::atomic<int> started{0};
        auto task = [&started](int i) {
            ++started;
            return i;
        };
        auto throwing = [](int&&) -> bool { throw std::runtime_error("verdict"); };
        if (two_parts) {
            std::vector<TwoPartTask<int>> tasks;
            for (int i = 0; i < 10; ++i)
                tasks.emplace_back([&task, i]() -> std::function<int()> { return [&task, i] { return task(i); }; });
            EXPECT_THROW(run_two_part_stage<int>(1, std::move(tasks), throwing), std::runtime_error);
            EXPECT_LE(started.load(), 2);
        } else {
            std::vector<std::function<int()>> tasks;
            for (int i = 0; i < 10; ++i)
                tasks.emplace_back([&task, i] { return task(i); });
            EXPECT_THROW(run_stage<int>(1, std::move(tasks), throwing), std::runtime_error);
            EXPECT_EQ(started.load(), 1);
        }
    }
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
    // An empty stage counts as completed.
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

    // One worker: task 1 is being prepared while task 0 is measured, and is
    // ready only once the verdict on task 0 is being given; that verdict
    // cancels, and nothing further is prepared while it is awaited.
    std::atomic<int> prepared{0};
    std::atomic<int> measured{0};
    Gate second_begun;
    Gate verdict_begun;
    Gate third_prepared;
    Gate verdict_given;
    std::vector<TwoPartTask<int>> tasks;
    for (int i = 0; i < 10; ++i)
        tasks.emplace_back([&, i]() -> std::function<int()> {
            if (i == 1) {
                second_begun.open();
                verdict_begun.wait();
            }
            if (++prepared == 3)
                third_prepared.open();
            return [&, i] {
                if (i == 0)
                    second_begun.wait();
                else
                    verdict_given.wait();
                ++measured;
                return i;
            };
        });
    int handed = 0;
    EXPECT_FALSE(run_two_part_stage<int>(1, std::move(tasks), [&](int&&) {
        ++handed;
        verdict_begun.open();
        EXPECT_FALSE(third_prepared.wait_for(300ms)) << "a task was prepared while the verdict was awaited";
        verdict_given.open();
        return false;
    }));
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(prepared.load(), 2) << "the task handed over and the one prepared beside it";
    EXPECT_EQ(measured.load(), prepared.load()) << "a started task was abandoned halfway";
}

// Two stages on two threads, each with three workers, sharing two places
// never run more than two tasks (of parts, for two-part tasks) at once
// between them, and each hands every result over: with the places taken
// directly, through places of each stage's own within them (a run's copies
// within its library's workers), and in two-part stages.
TEST(StagePool, StagesSharingPlacesStayWithinThem)
{
    enum class Sharing { Directly, WithinOwnPlaces, TwoPartStages };
    for (const Sharing sharing_kind : {Sharing::Directly, Sharing::WithinOwnPlaces, Sharing::TwoPartStages}) {
        SCOPED_TRACE(static_cast<int>(sharing_kind));
        SharedWorkers outer(2);
        std::mutex mutex;
        int running = 0;
        int most = 0;
        int tasks_begun = 0;
        // Holds on until another worker waits for an outer place, or every
        // task has begun (a second part may wait for its first then), or a
        // third runs beside it (which must not happen). The waiting count has
        // no signal of its own: look again after letting the other workers on.
        auto part = [&](bool task_begins) {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            tasks_begun += task_begins ? 1 : 0;
            while (!(outer.waiting() > 0 || tasks_begun == 12 || running >= 3)) {
                lock.unlock();
                std::this_thread::yield();
                lock.lock();
            }
            --running;
            return 0;
        };
        auto stage = [&](std::atomic<int>& handed) {
            auto count = [&](int&&) {
                ++handed;
                return true;
            };
            if (sharing_kind == Sharing::TwoPartStages) {
                const ScopedSharedWorkers sharing(outer);
                std::vector<TwoPartTask<int>> tasks;
                for (int i = 0; i < 6; ++i)
                    tasks.emplace_back([&]() -> std::function<int()> {
                        part(true);
                        return [&] { return part(false); };
                    });
                return run_two_part_stage<int>(3, std::move(tasks), count);
            }
            SharedWorkers inner(3, &outer);
            const ScopedSharedWorkers sharing(sharing_kind == Sharing::Directly ? outer : inner);
            std::vector<std::function<int()>> tasks(6, [&] { return part(true); });
            return run_stage<int>(3, std::move(tasks), count);
        };
        std::atomic<int> handed_a{0};
        std::atomic<int> handed_b{0};
        bool completed_b = false;
        std::thread beside([&] { completed_b = stage(handed_b); });
        const bool completed_a = stage(handed_a);
        beside.join();
        EXPECT_TRUE(completed_a && completed_b);
        EXPECT_EQ(handed_a.load() + handed_b.load(), 12);
        EXPECT_LE(most, 2);
    }
}

// A worker that waited for a shared place while its stage was cancelled
// starts nothing once it gets one.
TEST(StagePool, ACancelWhileWaitingForAPlaceStartsNothing)
{
    SharedWorkers shared(2);
    Gate release_other;
    Gate other_holds;
    std::thread other([&] {
        const ScopedSharedWorkers sharing(shared);
        std::vector<std::function<int()>> tasks{[&] {
            other_holds.open();
            release_other.wait();
            return 0;
        }};
        run_stage<int>(1, std::move(tasks), [](int&&) { return true; });
    });
    other_holds.wait();

    std::atomic<int> started{0};
    {
        const ScopedSharedWorkers sharing(shared);
        std::vector<std::function<int()>> tasks;
        for (int i = 0; i < 3; ++i)
            tasks.emplace_back([&] {
                ++started;
                // Until the second worker waits for the one place this task holds.
                while (shared.waiting() == 0)
                    std::this_thread::yield();
                return 0;
            });
        const bool completed = run_stage<int>(2, std::move(tasks), [](int&&) { return false; });
        EXPECT_FALSE(completed);
    }
    EXPECT_EQ(started.load(), 1);
    release_other.open();
    other.join();
}
