/*
 * Passes messages between threads in order, holding one mutex for each put or take.
 */
#include "log_queue.h"

namespace tonvale::gui {

void LogQueue::put(QueuedMessage message)
{
    const std::lock_guard lock(_mutex);
    _messages.push_back(std::move(message));
}

std::optional<QueuedMessage> LogQueue::take()
{
    const std::lock_guard lock(_mutex);
    if (_messages.empty())
        return std::nullopt;
    // Moved out first, since pop_front destroys the element.
    QueuedMessage message = std::move(_messages.front());
    _messages.pop_front();
    return message;
}

}  // namespace tonvale::gui
