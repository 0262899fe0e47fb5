#pragma once

#include "log_queue.h"
#include "run/album_run.h"
#include "run/library_albums.h"
#include "run/library_run.h"
#include "run/run_progress_tracker.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tonvale::gui {

class WindowLibraryHost;
class WindowRunHost;

// The window's run from its start to its end: the run's thread, its host
// and the tracking of its progress. What the run says reaches the window
// as typed signals, on the main thread and in the order the run said it,
// each time deliver() is called (the window calls it every 100 ms and
// before it looks at a run's end). One run at a time.
class RunController : public QObject {
    Q_OBJECT
public:
    explicit RunController(QObject* parent = nullptr);
    // A run still under way is stopped, its children killed, and its thread
    // waited for.
    ~RunController() override;
    // The same, for a window that goes away before its controller does.
    void shut_down();

    // Whether a run's thread is alive (until run_ended or library_ended).
    bool running() const { return _thread.joinable(); }

    // An album run over `files`. The run's two requests are answered on the
    // main thread by `read_options` and `read_log_text`.
    void start_album(const QStringList& files, RunMode mode, std::function<RunOptions()> read_options,
                     std::function<QString()> read_log_text);
    // A library run of `scan`'s albums, one after another, with `options`.
    // `weights` are the albums' shares of the bar (their tracks, 0 for one
    // up to date), in the scan's order.
    void start_library(const LibraryScan& scan, const RunOptions& options, const std::vector<double>& weights);

    // Asks the run to stop at its next check point.
    void cancel() { _cancel_requested = true; }
    bool cancel_requested() const { return _cancel_requested.load(); }
    // The window is going away: the run's children are stopped now and its
    // requests are no longer answered.
    void stop_for_closing();

    // Hands everything the run has said so far to the signals below.
    void deliver();
    // Where the run's messages wait for deliver(); texts the window shows
    // itself go here too, so that they keep their place among the run's.
    LogQueue& queue() { return _queue; }

    // The run's way so far, as a fraction of the whole (of a library run,
    // the whole library's, never going back), and its status line
    // ("Analysing 5/10 · 03 Song.wav"); empty outside a run.
    double fraction() const;
    QString status_line() const { return _tracker ? _tracker->status_line() : QString(); }

signals:
    void log_arrived(const QString& text);
    void status_arrived(const QString& text);
    void dialog_requested(tonvale::DialogKind kind, const QString& title, const QString& text);
    // After the tracking took the event in.
    void progress_arrived(const tonvale::ProgressEvent& event);
    // The run has said its last line; its thread is about to end.
    void completed();
    // A library's album `index` (from 0) of `count` begins.
    void album_started(int index, int count, const tonvale::LibraryAlbum& album);
    // ... has settled (up to date, written, failed), its line said.
    void album_ended(int index, const tonvale::LibraryAlbumRun& run);
    // The run's thread has ended and been joined; every message came first.
    void run_ended(const tonvale::RunOutcome& outcome);
    void library_ended(const tonvale::LibraryOutcome& outcome);

private:
    void _begin();
    // The thread has ended: joined, and `announce` (the end's signal) sent
    // once every message before it is delivered.
    void _end(std::function<void()> announce);
    void _deliver_one(QueuedMessage& message);

    LogQueue _queue;
    std::atomic<bool> _cancel_requested{false};
    std::unique_ptr<WindowRunHost> _run_host;
    std::unique_ptr<WindowLibraryHost> _library_host;
    std::thread _thread;
    std::optional<RunProgressTracker> _tracker;
    RunOptions _library_options;
    // A library run's bar: each album's share, the shares of those that
    // have ended, the share of the album under way, and the furthest the
    // bar has gone.
    std::vector<double> _album_weights;
    double _weight_done = 0.0;
    double _weight_under_way = 0.0;
    mutable double _library_furthest = 0.0;
    bool _library = false;
    QElapsedTimer _clock;
    bool _delivering = false;
};

}  // namespace tonvale::gui
