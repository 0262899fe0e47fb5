#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tonvale {

// Runs one stage of a run: `workers` threads take the tasks in list order, and
// each result is handed to `on_result` on the calling thread as soon as its
// task finishes (completion order). When `on_result` returns false the stage
// is being cancelled: tasks not yet started are withdrawn, the running ones
// are waited for and their results dropped.
//
// Returns true when every task ran and every result was handed over.
// Tasks must not throw; an exception that escapes one anyway ends the stage
// like a cancellation and is rethrown here once all threads have ended.
template <typename Result>
bool run_stage(int workers, std::vector<std::function<Result()>> tasks,
               const std::function<bool(Result&&)>& on_result)
{
    if (tasks.empty())
        return true;

    std::mutex mutex;
    std::condition_variable result_ready;
    std::deque<Result> finished;
    std::size_t next_task = 0;
    bool withdrawn = false;
    std::exception_ptr failure;

    auto worker = [&] {
        for (;;) {
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                if (withdrawn || next_task == tasks.size())
                    return;
                index = next_task++;
            }
            try {
                Result result = tasks[index]();
                std::lock_guard lock(mutex);
                finished.push_back(std::move(result));
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure)
                    failure = std::current_exception();
                withdrawn = true;
            }
            result_ready.notify_one();
        }
    };

    const std::size_t thread_count = std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), tasks.size());
    std::vector<std::jthread> threads;
    threads.reserve(thread_count);
    for (std::size_t i = 0; i < thread_count; ++i)
        threads.emplace_back(worker);

    bool completed = true;
    for (std::size_t handed = 0; handed < tasks.size(); ++handed) {
        std::optional<Result> result;
        {
            std::unique_lock lock(mutex);
            result_ready.wait(lock, [&] { return !finished.empty() || failure; });
            if (failure) {
                completed = false;
                break;
            }
            result.emplace(std::move(finished.front()));
            finished.pop_front();
        }
        if (!on_result(std::move(*result))) {
            completed = false;
            break;
        }
    }

    if (!completed) {
        std::lock_guard lock(mutex);
        withdrawn = true;
    }
    threads.clear();  // joins: the running tasks end by themselves
    if (failure)
        std::rethrow_exception(failure);
    return completed;
}

}  // namespace tonvale
