#pragma once

#include "log_queue.h"
#include "run/library_run.h"

#include <atomic>
#include <functional>

namespace tonvale::gui {

// The window's side of a library run: the library's lines and every
// album's log go through the window's queue, and so does the progress; the
// start of each album reaches `on_album`, and its end `on_album_end`, on
// the main thread, in their turn among them.
class WindowLibraryHost : public LibraryHost {
public:
    using AlbumStart = std::function<void(int index, int count, const LibraryAlbum& album)>;
    using AlbumEnd = std::function<void(int index, const LibraryAlbumRun& run)>;
    WindowLibraryHost(LogQueue& queue, const std::atomic<bool>& cancel_flag, AlbumStart on_album, AlbumEnd on_album_end);

    void say(const QString& line) override { _queue.put_log(line + QLatin1Char('\n')); }
    void album_log(const QString& text) override { _queue.put_log(text); }
    void album_started(int index, int count, const LibraryAlbum& album) override;
    void album_progress(int, const ProgressEvent& event) override { _queue.put_progress(event); }
    void album_ended(int index, const LibraryAlbumRun& run) override;
    bool cancel_requested() const override { return _cancel_flag.load(); }

private:
    LogQueue& _queue;
    const std::atomic<bool>& _cancel_flag;
    AlbumStart _on_album;
    AlbumEnd _on_album_end;
};

}  // namespace tonvale::gui
