/*
 * Turns an album's start into a queued call that owns copies of the callback and the album, as it
 * runs after this returns.
 */
#include "window_library_host.h"

namespace tonvale::gui {

WindowLibraryHost::WindowLibraryHost(LogQueue& queue, const std::atomic<bool>& cancel_flag, AlbumStart on_album)
    : _queue(queue)
    , _cancel_flag(cancel_flag)
    , _on_album(std::move(on_album))
{
}

void WindowLibraryHost::album_started(int index, int count, const LibraryAlbum& album)
{
    _queue.put_call([on_album = _on_album, index, count, album] { on_album(index, count, album); });
}

}  // namespace tonvale::gui
