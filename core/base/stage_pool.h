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
#include <utility>
#include <vector>

namespace tonvale {

// Places for tasks shared by stages that run at the same time on threads
// of their own (the ALAC and CD copies of one run, the albums of a library
// run): a task of a stage run on a thread under a ScopedSharedWorkers holds
// one place while it runs, so that the stages together never run more tasks
// than there are places. Places `within` others (a run's copies within its
// library's places) are taken from both, the inner first: a task holds no
// place while it waits for another of its own level.
class SharedWorkers {
public:
    explicit SharedWorkers(int places, SharedWorkers* within = nullptr) : _free(std::max(1, places)), _within(within) {}

    // One place, held from construction (when there are shared places at
    // all) until give_back() or the end of the object, whichever is first.
    class Place {
    public:
        explicit Place(SharedWorkers* shared) : _shared(shared)
        {
            if (_shared)
                _shared->take();
        }
        ~Place() { give_back(); }
        void give_back()
        {
            if (_shared)
                std::exchange(_shared, nullptr)->give_back();
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        SharedWorkers* _shared;
    };

    void take()
    {
        {
            std::unique_lock lock(_mutex);
            ++_waiting;
            _changed.wait(lock, [this] { return _free > 0; });
            --_waiting;
            --_free;
        }
        if (_within)
            _within->take();
    }
    void give_back()
    {
        if (_within)
            _within->give_back();
        {
            std::lock_guard lock(_mutex);
            ++_free;
        }
        _changed.notify_one();
    }
    // How many workers wait for a place now.
    int waiting() const
    {
        std::lock_guard lock(_mutex);
        return _waiting;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    int _free;
    SharedWorkers* _within;
    int _waiting = 0;
};

namespace detail {
inline thread_local SharedWorkers* shared_workers = nullptr;
}  // namespace detail

// The places the stages of this thread take theirs from; null when none.
inline SharedWorkers* shared_workers_of_this_thread()
{
    return detail::shared_workers;
}

// The stages run on this thread while the object lives take their places
// from `shared`.
class ScopedSharedWorkers {
public:
    explicit ScopedSharedWorkers(SharedWorkers& shared) : _previous(detail::shared_workers)
    {
        detail::shared_workers = &shared;
    }
    ~ScopedSharedWorkers() { detail::shared_workers = _previous; }
    ScopedSharedWorkers(const ScopedSharedWorkers&) = delete;
    ScopedSharedWorkers& operator=(const ScopedSharedWorkers&) = delete;

private:
    SharedWorkers* _previous;
};

namespace detail {

// The calling thread's side of a stage: takes `count` results as workers
// finish them and hands each to `on_result`, then tells `consumed`. False
// when `on_result` asked to stop or a task failed. `handing` is true, under
// `mutex`, from the moment a result is taken until `on_result` has returned
// and its verdict is in `withdrawn`: a worker that saw only the emptied list
// would start a task that a cancellation was about to withdraw.
template <typename Result>
bool hand_over_results(std::size_t count, std::mutex& mutex, std::condition_variable& ready,
                       std::condition_variable& consumed, std::deque<Result>& finished, bool& handing,
                       bool& withdrawn, const std::exception_ptr& failure,
                       const std::function<bool(Result&&)>& on_result)
{
    for (std::size_t handed = 0; handed < count; ++handed) {
        std::optional<Result> result;
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !finished.empty() || failure; });
            if (failure)
                return false;
            result.emplace(std::move(finished.front()));
            finished.pop_front();
            handing = true;
        }
        // A verdict that throws withdraws the rest, like a cancellation, so
        // that no worker waits for a verdict that never comes.
        bool go_on = false;
        std::exception_ptr thrown;
        try {
            go_on = on_result(std::move(*result));
        } catch (...) {
            thrown = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            handing = false;
            if (!go_on)
                withdrawn = true;
        }
        consumed.notify_all();
        if (thrown)
            std::rethrow_exception(thrown);
        if (!go_on)
            return false;
    }
    return true;
}

}  // namespace detail

// Runs one stage of a run: `workers` threads take the tasks in list order, and
// each result is handed to `on_result` on the calling thread as soon as its
// task finishes (completion order). A worker starts its next task only once
// every finished result has been handed over, so that `on_result` has had
// its say (a cancellation, say) before anything more starts, however busy
// the machine. When `on_result` returns false the stage is being cancelled:
// tasks not yet started are withdrawn, the running ones are waited for and
// their results dropped.
//
// Under a ScopedSharedWorkers each task also holds one of its places
// while it runs (for a two-part task, each part while it runs).
//
// Returns true when every task ran and every result was handed over.
// Tasks must not throw; an exception that escapes one anyway ends the stage
// like a cancellation and is rethrown here once all threads have ended. An
// exception from `on_result` ends the stage the same way: the running tasks
// are waited for, then it reaches the caller.
template <typename Result>
bool run_stage(int workers, std::vector<std::function<Result()>> tasks,
               const std::function<bool(Result&&)>& on_result)
{
    if (tasks.empty())
        return true;

    std::mutex mutex;
    std::condition_variable result_ready;
    std::condition_variable consumed;
    std::deque<Result> finished;
    std::size_t next_task = 0;
    bool handing = false;
    bool withdrawn = false;
    std::exception_ptr failure;
    SharedWorkers* const shared = detail::shared_workers;

    auto worker = [&] {
        for (;;) {
            // A shared place first, then the task: a task is claimed only
            // once it can run, so a cancel while the worker waited for a
            // place starts nothing.
            SharedWorkers::Place place(shared);
            std::size_t index;
            {
                std::unique_lock lock(mutex);
                consumed.wait(lock,
                              [&] { return withdrawn || next_task == tasks.size() || (finished.empty() && !handing); });
                if (withdrawn || next_task == tasks.size())
                    return;
                index = next_task++;
            }
            // The result is in before the place is given back: a worker that
            // takes the place next sees it awaiting its verdict, and waits.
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
            place.give_back();
            result_ready.notify_one();
        }
    };

    const std::size_t thread_count = std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), tasks.size());
    std::vector<std::jthread> threads;
    threads.reserve(thread_count);
    for (std::size_t i = 0; i < thread_count; ++i)
        threads.emplace_back(worker);

    const bool completed = detail::hand_over_results(tasks.size(), mutex, result_ready, consumed, finished, handing,
                                                     withdrawn, failure, on_result);

    if (!completed) {
        {
            std::lock_guard lock(mutex);
            withdrawn = true;
        }
        consumed.notify_all();
    }
    threads.clear();  // joins: the running tasks end by themselves
    if (failure)
        std::rethrow_exception(failure);
    return completed;
}

// A task in two parts: the first does the work of this process (reading,
// computing, writing what the second needs) and returns the second, which
// mostly waits for a child process.
template <typename Result>
using TwoPartTask = std::function<std::function<Result()>()>;

// run_stage for two-part tasks. `workers` threads run first parts while
// `workers` others run second parts, so that one task's preparation overlaps
// another's wait instead of following it: with one worker, the next file is
// read and written while FFmpeg measures the last one, on a core that would
// otherwise stand idle. First parts running plus first parts done but not yet
// taken up never exceed `workers`, and neither do second parts running, so at
// most twice `workers` tasks are in flight; what each holds between its parts
// is the caller's to keep small. Results are handed over in the order in
// which second parts finish.
//
// On cancellation no further task is started; every task already started
// runs to its end (its second part included) and its result is dropped.
template <typename Result>
bool run_two_part_stage(int workers, std::vector<TwoPartTask<Result>> tasks,
                        const std::function<bool(Result&&)>& on_result)
{
    if (tasks.empty())
        return true;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<Result()>> prepared;
    std::deque<Result> finished;
    std::size_t next_task = 0;
    std::size_t preparing = 0;
    bool handing = false;
    bool withdrawn = false;
    std::exception_ptr failure;
    SharedWorkers* const shared = detail::shared_workers;
    const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), tasks.size());

    auto fail = [&](std::exception_ptr error) {
        std::lock_guard lock(mutex);
        if (!failure)
            failure = error;
        withdrawn = true;
    };

    auto first_parts = [&] {
        for (;;) {
            std::size_t index;
            {
                std::unique_lock lock(mutex);
                // As in run_stage, nothing starts while a result waits to be
                // handed over.
                changed.wait(lock, [&] {
                    return withdrawn || next_task == tasks.size()
                           || (preparing + prepared.size() < limit && finished.empty() && !handing);
                });
                if (withdrawn || next_task == tasks.size())
                    return;
                index = next_task++;
                ++preparing;
            }
            // The task is claimed before its place is waited for: a worker
            // that held a place while it waited for room to prepare would
            // keep it from a second part that makes that room. A cancel
            // that came while it waited starts nothing.
            // Once it has its place, it waits again for every result to have
            // had its verdict, as at its claim: a verdict may be coming that
            // cancels the stage. The verdicts need no place.
            SharedWorkers::Place place(shared);
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return withdrawn || (finished.empty() && !handing); });
                if (withdrawn) {
                    --preparing;
                    lock.unlock();
                    place.give_back();
                    changed.notify_all();
                    return;
                }
            }
            try {
                std::function<Result()> second = tasks[index]();
                std::lock_guard lock(mutex);
                prepared.push_back(std::move(second));
                --preparing;
            } catch (...) {
                fail(std::current_exception());
                std::lock_guard lock(mutex);
                --preparing;
            }
            place.give_back();
            changed.notify_all();
        }
    };

    auto second_parts = [&] {
        for (;;) {
            std::function<Result()> second;
            {
                std::unique_lock lock(mutex);
                const auto no_more = [&] {
                    return (withdrawn || next_task == tasks.size()) && preparing == 0;
                };
                changed.wait(lock, [&] { return !prepared.empty() || no_more(); });
                if (prepared.empty())
                    return;
                second = std::move(prepared.front());
                prepared.pop_front();
            }
            changed.notify_all();  // room for another first part
            // A prepared task runs to its end, whenever its place comes.
            SharedWorkers::Place place(shared);
            try {
                Result result = second();
                std::lock_guard lock(mutex);
                finished.push_back(std::move(result));
            } catch (...) {
                fail(std::current_exception());
            }
            place.give_back();
            changed.notify_all();
        }
    };

    std::vector<std::jthread> threads;
    threads.reserve(2 * limit);
    for (std::size_t i = 0; i < limit; ++i) {
        threads.emplace_back(first_parts);
        threads.emplace_back(second_parts);
    }

    const bool completed = detail::hand_over_results(tasks.size(), mutex, changed, changed, finished, handing, withdrawn,
                                                     failure, on_result);

    if (!completed) {
        {
            std::lock_guard lock(mutex);
            withdrawn = true;
        }
        changed.notify_all();
    }
    threads.clear();  // joins: started tasks end by themselves
    if (failure)
        std::rethrow_exception(failure);
    return completed;
}

}  // namespace tonvale
