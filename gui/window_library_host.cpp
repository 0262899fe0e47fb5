/*
 * Turns each album's start and end into a call on the window's queue, with the callback and its
 * arguments packed inside.
 */
#include "window_library_host.h"

namespace tonvale::gui {

// Queue and flag are held by reference, so both must outlive this host.
WindowLibraryHost::WindowLibraryHost(LogQueue& queue, const std::atomic<bool>& cancel_flag, AlbumStart on_album,
                                     AlbumEnd on_album_end)
    : _queue(queue)
    , _cancel_flag(cancel_flag)
    , _on_album(std::move(on_album))
    , _on_album_end(std::move(on_album_end))
{
}

void WindowLibraryHost::album_ended(int index, const LibraryAlbumRun& run)
{
    // Captured by value, `run` included: the call may come after the caller's object is gone.
    _queue.put_call([on_album_end = _on_album_end, index, run] { on_album_end(index, run); });
}

void WindowLibraryHost::album_started(int index, int count, const LibraryAlbum& album)
{
    _queue.put_call([on_album = _on_album, index, count, album] { on_album(index, count, album); });
}

}  // namespace tonvale::gui
