#include "stop_signals.h"

#include "base/ffmpeg_runner.h"
#include "base/run_marks.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tonvale::gui {

namespace {

// Held by a second signal's clean-up until the program ends there, and
// taken by hold_back_stop_signals, so that the program's ending cannot
// tear down what the clean-up is using.
// Never destroyed, as it may still be held when the program ends.
std::mutex& ending_lock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

#ifndef _WIN32
// The handler only writes the signal's number into this pipe; a thread of
// its own reads it and may then do what no handler may.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe[1], &number, 1);
    errno = saved;
}

[[noreturn]] void end_at_once()
{
    ending_lock().lock();  // never released: the program ends below
    stop_child_processes();
    // A worker that starts a file after this sweep leaves it to the next
    // run in the folder, which removes what ended runs left.
    remove_this_runs_files();
    std::fputs("\n=== STOPPED ===\n", stderr);
    std::fflush(stderr);
    std::_Exit(130);
}
#endif

}  // namespace

void watch_stop_signals(std::function<void()> on_first)
{
#ifdef _WIN32
    (void)on_first;
#else
    if (g_signal_pipe[0] >= 0 || ::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
        return;
    std::thread([on_first = std::move(on_first)] {
        bool asked = false;
        for (;;) {
            unsigned char number = 0;
            const ssize_t got = ::read(g_signal_pipe[0], &number, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got != 1)
                return;
            if (asked)
                end_at_once();
            asked = true;
            std::fputs("\ntonvale: stopping the run and closing; a second signal ends at once\n", stderr);
            std::fflush(stderr);
            QMetaObject::invokeMethod(QCoreApplication::instance(), on_first, Qt::QueuedConnection);
        }
    }).detach();

    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
#endif
}

void hold_back_stop_signals()
{
    ending_lock().lock();
}

}  // namespace tonvale::gui
