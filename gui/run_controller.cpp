/*
 * Runs one album or library job at a time on a worker thread and brings its results back to the
 * main thread. The hosts are handed the message queue and the cancel flag, and deliver() turns
 * what is queued into signals. A finished worker posts its outcome to _end(), which joins the
 * thread, empties the queue and only then announces the end. A joinable _thread marks a run under
 * way, so both start methods return without effect until it has been joined.
 */
#include "run_controller.h"

#include "base/ffmpeg_runner.h"
#include "window_library_host.h"
#include "window_run_host.h"

#include <QMetaObject>
#include <QTimer>

namespace tonvale::gui {

RunController::RunController(QObject* parent) : QObject(parent) {}

RunController::~RunController()
{
    shut_down();
}

void RunController::shut_down()
{
    // Normally the window only closes once its run has ended; a window
    // destroyed during a run still stops it and waits for its thread.
    if (_thread.joinable()) {
        _cancel_requested = true;
        stop_child_processes();
        // Must come before the join: this thread is about to block, so a request waiting for its
        // answer here would keep the worker from ending.
        if (_run_host)
            _run_host->abandon_requests();
        _thread.join();
    }
}

void RunController::_begin()
{
    // The flag outlives each run; left set by a cancelled one, it would stop the next at once.
    _cancel_requested = false;
    _clock.start();
}

void RunController::start_album(const QStringList& files, RunMode mode, std::function<RunOptions()> read_options,
                                std::function<QString()> read_log_text)
{
    if (_thread.joinable())
        return;
    // Has to precede the move of read_options into the host below, which leaves the function
    // unusable here.
    _begin();
    // The stages this run goes through, for the bar's share of each.
    _tracker.emplace(RunProgressTracker::plan_for(files, read_options(), mode));
    _run_host = std::make_unique<WindowRunHost>(_queue, _cancel_requested, this, std::move(read_options),
                                                std::move(read_log_text));
    // The worker keeps a plain pointer; _end() destroys the host only after joining the thread.
    WindowRunHost* host = _run_host.get();
    _thread = std::thread([this, files, host, mode] {
        RunOutcome outcome = process_files(files, *host, {}, mode);
        // Queued so that _end() runs on the controller's thread: it joins the worker, which cannot
        // join itself.
        QMetaObject::invokeMethod(
            this, [this, outcome] { _end([this, outcome] { emit run_ended(outcome); }); }, Qt::QueuedConnection);
    });
}

double RunController::fraction() const
{
    const double album = _tracker ? _tracker->fraction() : 0.0;
    if (!_library)
        return album;
    double total = 0.0;
    for (const double weight : _album_weights)
        total += weight;
    if (total <= 0.0)
        return 0.0;
    // With weights 10, 0 and 30, the first album done and the last half way, this is (10 + 0.5 *
    // 30) / 40 = 0.625. The maximum keeps the bar still when a smaller figure follows.
    _library_furthest = std::max(_library_furthest, std::min(1.0, (_weight_done + album * _weight_under_way) / total));
    return _library_furthest;
}

void RunController::start_library(const LibraryScan& scan, const RunOptions& options, const std::vector<double>& weights)
{
    if (_thread.joinable())
        return;
    _begin();
    _tracker.reset();
    _library = true;
    _album_weights = weights;
    _weight_done = 0.0;
    _weight_under_way = 0.0;
    _library_furthest = 0.0;
    _library_options = options;
    // An index without a weight counts as 0.
    auto weight_of = [this](int index) {
        return index >= 0 && static_cast<std::size_t>(index) < _album_weights.size()
                   ? _album_weights[static_cast<std::size_t>(index)]
                   : 0.0;
    };
    _library_host = std::make_unique<WindowLibraryHost>(
        _queue, _cancel_requested,
        [this, weight_of](int index, int count, const LibraryAlbum& album) {
            _tracker.emplace(RunProgressTracker::plan_for(album.files, _library_options));
            // The tracker's times count from the start of its own album.
            _clock.restart();
            _weight_under_way = weight_of(index);
            emit album_started(index, count, album);
        },
        [this, weight_of](int index, const LibraryAlbumRun& run) {
            if (run.run) {
                // Weight and tracker change together, or the album would count both as done and as
                // under way.
                _weight_done += weight_of(index);
                _weight_under_way = 0.0;
                _tracker.reset();
            }
            emit album_ended(index, run);
        });
    WindowLibraryHost* host = _library_host.get();
    _thread = std::thread([this, scan, options, host] {
        // One album at a time, since there is a single tracker and a single weight under way.
        const LibraryOutcome outcome = run_library(scan, {.run = options, .album_jobs = 1}, *host);
        QMetaObject::invokeMethod(
            this, [this, outcome] { _end([this, outcome] { emit library_ended(outcome); }); }, Qt::QueuedConnection);
    });
}

void RunController::_end(std::function<void()> announce)
{
    // A dialog of the run is open, its messages behind it waiting: the end
    // waits with them.
    if (_delivering) {
        // Until a retry gets through, the thread stays joinable and no new run can start.
        QTimer::singleShot(50, this, [this, announce = std::move(announce)] { _end(announce); });
        return;
    }
    // shut_down() may have joined it already while this call was still pending.
    if (_thread.joinable())
        _thread.join();
    // With the worker joined, this picks up its last messages before the end is announced.
    deliver();
    _run_host.reset();
    _library_host.reset();
    _tracker.reset();
    // Cleared before the announcement, so that a slot may start the next run without its state
    // being wiped.
    _library = false;
    announce();
}

// Does not wait for the thread, unlike shut_down(); the end still arrives through _end().
void RunController::stop_for_closing()
{
    if (!_cancel_requested)
        cancel();
    // The children would finish their file first; nobody waits for that now.
    stop_child_processes();
}

void RunController::deliver()
{
    // A dialog shown for a message runs its own event loop, where the window
    // calls this again: the messages behind the dialog wait until it closes.
    if (_delivering)
        return;
    _delivering = true;
    QString pending_log;
    while (std::optional<QueuedMessage> message = _queue.take()) {
        if (message->kind == QLatin1String("log")) {
            // Consecutive texts go to the window in one piece.
            pending_log += message->text;
            continue;
        }
        // Logs "a" and "b", a status, then log "c" arrive as "ab", the status, "c": flushing here
        // keeps the order.
        if (!pending_log.isEmpty())
            emit log_arrived(std::exchange(pending_log, QString()));
        _deliver_one(*message);
    }
    if (!pending_log.isEmpty())
        emit log_arrived(pending_log);
    _delivering = false;
}

void RunController::_deliver_one(QueuedMessage& message)
{
    if (message.kind == QLatin1String("status")) {
        emit status_arrived(message.text);
    } else if (message.kind == QLatin1String("progress")) {
        if (!message.progress)
            return;
        if (_tracker)
            _tracker->take(*message.progress, static_cast<double>(_clock.elapsed()) / 1000.0);
        emit progress_arrived(*message.progress);
    } else if (message.kind == QLatin1String("message")) {
        const DialogKind kind = message.dialog_kind == QLatin1String("warning") ? DialogKind::Warning
                                : message.dialog_kind == QLatin1String("error") ? DialogKind::Error
                                                                                : DialogKind::Info;
        // An unknown dialog kind falls back to Info above, so it is filtered out here and shows
        // nothing.
        if (message.dialog_kind == QLatin1String("info") || message.dialog_kind == QLatin1String("warning")
            || message.dialog_kind == QLatin1String("error"))
            emit dialog_requested(kind, message.title, message.text);
    } else if (message.kind == QLatin1String("call")) {
        if (message.call)
            message.call();
    } else if (message.kind == QLatin1String("complete")) {
        emit completed();
    }
}

}  // namespace tonvale::gui
