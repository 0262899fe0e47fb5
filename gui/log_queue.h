#pragma once

#include "base/run_progress.h"

#include <QString>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace tonvale::gui {

// One message for the main thread. Kinds: "log" (text), "status" (text),
// "message" (dialog_kind "info", "warning" or "error", title, text),
// "progress" (progress), "complete" and "call" (a function for the main
// thread to call in its turn).
struct QueuedMessage {
    QString kind;
    QString text;
    QString dialog_kind;
    QString title;
    std::optional<ProgressEvent> progress;
    std::function<void()> call;
};

// First in, first out; any thread may put, the main thread takes.
class LogQueue {
public:
    void put(QueuedMessage message);
    // Nothing when the queue is empty; never waits.
    std::optional<QueuedMessage> take();

    void put_log(const QString& text) { put({QStringLiteral("log"), text, {}, {}}); }
    void put_status(const QString& text) { put({QStringLiteral("status"), text, {}, {}}); }
    void put_complete() { put({QStringLiteral("complete"), {}, {}, {}}); }
    void put_progress(const ProgressEvent& event) { put({QStringLiteral("progress"), {}, {}, {}, event}); }
    void put_call(std::function<void()> call) { put({QStringLiteral("call"), {}, {}, {}, {}, std::move(call)}); }
    void put_message(const QString& dialog_kind, const QString& title, const QString& text)
    {
        put({QStringLiteral("message"), text, dialog_kind, title});
    }

private:
    std::mutex _mutex;
    std::deque<QueuedMessage> _messages;
};

}  // namespace tonvale::gui
