#pragma once

#include "log_queue.h"
#include "run/album_run.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tonvale::gui {

// The window's side of a run: every message goes through the window's queue,
// and the two requests are answered by the main thread while the run's
// thread waits. Once the window abandons the run (it is going away), waiting
// requests return at once with nothing.
class WindowRunHost : public RunHost {
public:
    // `answerer` lives on the main thread; the two functions run there.
    WindowRunHost(LogQueue& queue, const std::atomic<bool>& cancel_flag, QObject* answerer,
                  std::function<RunOptions()> read_options, std::function<QString()> read_log_text);

    void log(const QString& text) override { _queue.put_log(text); }
    void status(const QString& text) override { _queue.put_status(text); }
    void complete() override { _queue.put_complete(); }
    void progress(const ProgressEvent& event) override { _queue.put_progress(event); }
    void message(DialogKind kind, const QString& title, const QString& text) override;

    RunOptions run_options() override;
    QString log_text() override;
    bool cancel_requested() const override { return _cancel_flag.load(); }

    // From the main thread, before the window waits for the run's thread.
    void abandon_requests();

private:
    template <typename T>
    T _ask_main_thread(std::function<T()> question, T fallback);

    LogQueue& _queue;
    const std::atomic<bool>& _cancel_flag;
    QPointer<QObject> _answerer;
    std::function<RunOptions()> _read_options;
    std::function<QString()> _read_log_text;

    // Shared with answers still on their way to the main thread.
    struct Waiting {
        std::mutex mutex;
        std::condition_variable answered;
        bool abandoned = false;
    };
    std::shared_ptr<Waiting> _waiting = std::make_shared<Waiting>();
};

}  // namespace tonvale::gui
