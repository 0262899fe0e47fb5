/*
 * Hands a run's dialogs to the window's queue, and gets answers from the main thread by posting a
 * question and blocking until it is answered or abandoned. Both sides share ownership of the
 * answer and the wait state, so a late answer still has somewhere to write.
 */
#include "window_run_host.h"

#include <QMetaObject>

#include <memory>
#include <optional>

namespace tonvale::gui {

WindowRunHost::WindowRunHost(LogQueue& queue, const std::atomic<bool>& cancel_flag, QObject* answerer,
                             std::function<RunOptions()> read_options, std::function<QString()> read_log_text)
    : _queue(queue)
    , _cancel_flag(cancel_flag)
    , _answerer(answerer)
    , _read_options(std::move(read_options))
    , _read_log_text(std::move(read_log_text))
{
}

void WindowRunHost::message(DialogKind kind, const QString& title, const QString& text)
{
    // The kind's numeric value is the index, so this order must match the enumerators of
    // DialogKind.
    const QString kinds[] = {QStringLiteral("info"), QStringLiteral("warning"), QStringLiteral("error")};
    _queue.put_message(kinds[static_cast<int>(kind)], title, text);
}

template <typename T>
T WindowRunHost::_ask_main_thread(std::function<T()> question, T fallback)
{
    // Shared with the main thread's answer, which may come after we gave up.
    struct Answer {
        std::optional<T> value;
    };
    auto answer = std::make_shared<Answer>();
    const std::shared_ptr<Waiting> waiting = _waiting;
    {
        const std::lock_guard lock(waiting->mutex);
        if (waiting->abandoned || !_answerer)
            return fallback;
    }
    const bool posted = QMetaObject::invokeMethod(
        _answerer,
        [waiting, answer, question = std::move(question)] {
            T value = question();
            const std::lock_guard lock(waiting->mutex);
            answer->value = std::move(value);
            waiting->answered.notify_all();
        },
        Qt::QueuedConnection);
    if (!posted)
        return fallback;
    std::unique_lock lock(waiting->mutex);
    // The condition is tested under the mutex before sleeping, so an answer or abandonment that
    // came right after posting is not missed.
    waiting->answered.wait(lock, [&] { return answer->value.has_value() || waiting->abandoned; });
    return answer->value ? std::move(*answer->value) : fallback;
}

RunOptions WindowRunHost::run_options()
{
    return _ask_main_thread<RunOptions>(_read_options, RunOptions{});
}

QString WindowRunHost::log_text()
{
    return _ask_main_thread<QString>(_read_log_text, QString());
}

void WindowRunHost::abandon_requests()
{
    // The flag is never cleared, so later requests return their fallback without posting anything.
    const std::lock_guard lock(_waiting->mutex);
    _waiting->abandoned = true;
    _waiting->answered.notify_all();
}

}  // namespace tonvale::gui
