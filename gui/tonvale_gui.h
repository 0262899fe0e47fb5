#pragma once

#include "log_queue.h"
#include "run_controller.h"
#include "run/album_run.h"
#include "run/library_run.h"
#include "run/run_report.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTabWidget;
class QTimer;

namespace tonvale::gui {

class FileListPanel;
class LibraryPanel;
class LoudnessChart;
class SettingsFileCommands;
class SettingsPanel;

// What the window is built with; tests set what the machine would decide.
struct WindowOptions {
    // Files and folders to add at start, as a drop would add them.
    QStringList initial_paths;
    // Logical processors for the default worker count (the machine's own
    // when not given).
    std::optional<int> logical_processors;
};

// The main window: the input list and run controls with the log on the
// left, the settings panel on the right. A run goes on a thread of its own,
// which a RunController owns; the window collects the options, starts the
// controller and shows what its signals say.
// `window` moved and, if need be, shrunk so that it lies inside `available`,
// never below `minimum`.
QRect fitted_into(const QRect& window, const QRect& available, const QSize& minimum);

class TonvaleGUI : public QMainWindow {
    Q_OBJECT
public:
    explicit TonvaleGUI(const WindowOptions& options = {}, QWidget* parent = nullptr);
    ~TonvaleGUI() override;

    // Writes a text into the log pane, through the queue; any thread.
    void log(const QString& message) { log_queue.put_log(message); }
    // The controller of the window's runs.
    RunController& runs() { return *_runs; }
    // Handles every queued message, in order.
    void process_log_queue();

    void start_processing();
    // "Analyse": the run measures and plans, and writes nothing beside the inputs.
    void start_analysis();
    // File > Save Report...: the last run's report as JSON or CSV, made and
    // written on a thread of its own (it probes every input).
    void save_report();
    bool saving_report() const { return _report_thread.joinable(); }
    void cancel_processing();
    // A stop signal from outside: closes as the close button would, without
    // the question, once a run under way has stopped and cleaned up; then
    // the program ends with status 0, dialogs open or not.
    void close_for_stop_request();
    // File > Process Library...: asks for the library's folder, then
    // start_library_run.
    void process_library();
    // Finds the albums under `root`, says how many are to do, and on Start
    // runs them one after another, as the command line's library run does.
    void start_library_run(const QString& root);
    void processing_complete();
    void update_button_states();

    void check_ffmpeg_at_startup();
    void show_about();

    const QStringList& input_files() const;
    bool processing() const { return _processing; }
    bool run_thread_alive() const { return _runs->running(); }
    QString status_text() const;
    // What the run reads when its conversion stage ends.
    RunOptions current_run_options() const;

    // The texts of the FFmpeg banner and the About box.
    static QString ffmpeg_warning_text();
    static QString about_text();

private:
    void _on_list_changed(bool same_files);
    void _open_folder(const QString& folder);
    // Made first, gone last of all the window's own: a run still under way
    // is stopped while every part it may call on is still there.
    std::unique_ptr<RunController> _runs = std::make_unique<RunController>();

public:
    // Where every text for the log pane waits, in the order it came.
    LogQueue& log_queue = _runs->queue();

    // The settings file commands of the Settings menu.
    SettingsFileCommands& settings_file() { return *_settings_file; }
    // The outcome of the last run whose thread has ended.
    const std::optional<RunOutcome>& last_outcome() const { return _last_outcome; }

signals:
    // The run's thread has ended and been joined.
    void run_finished();
    // The status line reads `text` now.
    void status_changed(const QString& text);

private:
    // The window's parts; each has its member's name as its object name,
    // by which tests and accessibility tools find it.
    FileListPanel* file_list;
    SettingsPanel* settings_panel;
    std::unique_ptr<SettingsFileCommands> _settings_file;
    QCheckBox* option_silence_trimming;
    QCheckBox* option_alac_conversion;
    QCheckBox* option_cd_format;
    QCheckBox* option_save_log;
    QCheckBox* option_loudness_tags;
    // The unified files' container: the items' data are the option's words.
    QComboBox* option_output_format;
    QPushButton* start_button;
    QPushButton* analyse_button;
    QPushButton* cancel_button;
    QProgressBar* progress;
    QTabWidget* log_tabs;
    QSplitter* halves;  // the list and log beside the settings panel
    QSplitter* list_and_log;  // the list above the run's controls and log
    QStackedWidget* list_pages;  // the list, or a library run's albums
    LibraryPanel* library_panel;
    QPlainTextEdit* log_text;
    LoudnessChart* loudness_chart;
    QLabel* status_label;
    QTimer* log_timer;

    QAction* add_files_action;
    QAction* add_folder_action;
    QAction* process_library_action;
    QAction* open_output_folder_action;
    QAction* save_report_action;
    QAction* clear_action;
    QAction* exit_action;
    QAction* undo_action;
    QAction* redo_action;
    QAction* sort_by_name_action;
    QAction* sort_by_track_action;
    QAction* save_settings_action;
    QAction* load_settings_action;
    QAction* reset_action;
    QAction* about_action;

    std::optional<RunOutcome> _last_outcome;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Files and folders dropped anywhere on the window join the list.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setup_ui();
    QWidget* _build_left_half();
    QWidget* _build_right_half();
    void _build_menus();
    void _show_ffmpeg_warning();
    void _set_status(const QString& text);
    void _append_log(const QString& text);
    void _on_run_thread_ended(const RunOutcome& outcome);
    void _on_library_thread_ended(const LibraryOutcome& outcome);
    void _show_dialog(DialogKind kind, const QString& title, const QString& text);
    void _connect_runs();
    void _name_parts();
    void _on_album_started(int index, int count, const LibraryAlbum& album);
    void _on_album_ended(int index, const LibraryAlbumRun& run);
    void _on_progress(const ProgressEvent& event);
    void _show_progress(double fraction);
    void _show_ending(const RunOutcome& outcome);
    void _start_run(RunMode mode);
    // The window as a run begins: busy, the log cleared and shown, the chart
    // marked as the last run's, `status` in the status line.
    void _begin_run(const QString& status);
    void _stop_run_for_closing();
    // The size, the layout and the option ticks, kept for the next session.
    void _remember_window() const;
    void _recall_window();

    bool _processing = false;
    bool _log_follows_end = true;
    QString _status = QStringLiteral("Ready");  // the status line's whole text
    bool _close_when_run_ends = false;
    bool _exit_when_closed = false;
    QString _album_prefix;  // "Album 3 of 20 (Artist/Album): " during a library run
    // The library run under way: its folder and its options, for its end.
    QString _library_root;
    bool _in_library_run = false;
    LibraryRunOptions _library_options;
    // The report of the last run that ended, made when it is saved.
    std::function<RunReport()> _last_report;
    std::thread _report_thread;
};

}  // namespace tonvale::gui
