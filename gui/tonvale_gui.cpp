/*
 * Builds the main window and carries a run through it, from start and progress to ending and
 * closing. Album and library runs both pass through _begin_run, which sets _processing, and are
 * then handed to the controller in _runs; a timer calls its deliver(), and the results come in
 * through the signals wired in _connect_runs. update_button_states works out what may be clicked
 * from _processing, the list and the report's state, so it has to follow a change to these.
 * _close_when_run_ends ties the closing path to the two ending handlers, which then skip their
 * dialogs and close the window.
 */
#include "tonvale_gui.h"

#include "base/constants.h"
#include "base/ffmpeg_runner.h"
#include "base/number_format.h"
#include "dialogs.h"
#include "file_list_panel.h"
#include "library_panel.h"
#include "log_font.h"
#include "loudness_chart.h"
#include "remembered.h"
#include "setting_row.h"
#include "settings_file_commands.h"
#include "settings_panel.h"
#include "run/album_record.h"
#include "run/library_albums.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QCloseEvent>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QShortcut>
#include <QTabWidget>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tonvale::gui {

namespace {

// The log, status and progress are refreshed about ten times a second, however fast the run
// produces them.
constexpr int LOG_DRAIN_INTERVAL_MS = 100;
// The bar's steps over a whole run.
constexpr int PROGRESS_STEPS = 1000;
constexpr int FFMPEG_WARNING_DELAY_MS = 500;


}  // namespace

// Shrinks the size to the screen first and raises it to the minimum last, so the minimum wins on a
// small screen. A 1000 x 750 window at (1500, 900) on a 1920 x 1040 screen at the origin keeps its
// size and moves to (920, 290).
QRect fitted_into(const QRect& window, const QRect& available, const QSize& minimum)
{
    const QSize size = window.size().boundedTo(available.size()).expandedTo(minimum);
    QPoint at = window.topLeft();
    // QRect::right() is left + width - 1, hence the + 1. The inner max keeps the upper bound from
    // falling under the lower one, which std::clamp forbids: an 800 wide minimum on a 700 wide
    // screen would give -100, and the window is put at the left edge instead.
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() + 1 - size.width())));
    at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() + 1 - size.height())));
    return QRect(at, size);
}

TonvaleGUI::TonvaleGUI(const WindowOptions& options, QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Tonvale - GUI Version ") + QString::fromLatin1(VERSION));
    setAcceptDrops(true);
    // Made before setup_ui, because the right half puts it into its scroll area and measures it
    // there. It has no parent until the scroll area takes it over.
    settings_panel = new SettingsPanel(options.logical_processors);
    setup_ui();
    // 1000 x 750, or what the screen has room for; never smaller than the
    // layout's minimum, at which no text is cut.
    setMinimumSize(minimumSizeHint());
    QSize size(1000, 750);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableSize());
    // The layout's minimum has the last word, even where the screen has less room than that.
    resize(size.expandedTo(minimumSize()));
    // Comes after the default size so that a remembered geometry replaces it, and after setup_ui
    // because it restores the dividers and the option boxes.
    _recall_window();

    _settings_file = std::make_unique<SettingsFileCommands>(
        *settings_panel, this, [this](const QString& text) { log(text); },
        [this](const QString& text) { _set_status(text); });
    // Can already log and set the status, so it needs the status line that setup_ui built.
    _settings_file->load_config();

    // Wired before the first delivery below, since a signal emitted without a receiver is lost.
    _connect_runs();
    log_timer = new QTimer(this);
    log_timer->setObjectName(QStringLiteral("log_timer"));
    log_timer->setInterval(LOG_DRAIN_INTERVAL_MS);
    connect(log_timer, &QTimer::timeout, this, &TonvaleGUI::process_log_queue);
    // One delivery by hand, so that what is already waiting does not have to wait for the timer's
    // first tick.
    process_log_queue();
    log_timer->start();

    check_ffmpeg_at_startup();

    // Paths given at the start take the same way into the list as dropped ones.
    for (const QString& path : options.initial_paths)
        file_list->add_file_or_folder(path);
}

TonvaleGUI::~TonvaleGUI()
{
    // Normally the window only closes once its run has ended; a window
    // destroyed during a run still stops it and waits for its thread, while
    // every part the run may call on is still there.
    _runs->shut_down();
    // A std::thread destroyed while still joinable ends the program. The result the thread posts
    // to this window is dropped along with it, so the join in that callback cannot be relied on
    // here.
    if (_report_thread.joinable())
        _report_thread.join();
}

// An album run reports its end in two signals: completed clears _processing, run_ended brings the
// outcome. A library run has library_ended for its outcome, and that handler calls
// processing_complete itself.
void TonvaleGUI::_connect_runs()
{
    RunController* runs = _runs.get();
    connect(runs, &RunController::log_arrived, this, &TonvaleGUI::_append_log);
    connect(runs, &RunController::status_arrived, this, &TonvaleGUI::_set_status);
    connect(runs, &RunController::dialog_requested, this, &TonvaleGUI::_show_dialog);
    connect(runs, &RunController::progress_arrived, this, &TonvaleGUI::_on_progress);
    connect(runs, &RunController::completed, this, &TonvaleGUI::processing_complete);
    connect(runs, &RunController::album_started, this, &TonvaleGUI::_on_album_started);
    connect(runs, &RunController::album_ended, this, &TonvaleGUI::_on_album_ended);
    connect(runs, &RunController::run_ended, this, &TonvaleGUI::_on_run_thread_ended);
    connect(runs, &RunController::library_ended, this, &TonvaleGUI::_on_library_thread_ended);
}

void TonvaleGUI::_show_dialog(DialogKind kind, const QString& title, const QString& text)
{
    switch (kind) {
    case DialogKind::Info:
        dialogs().information(this, title, text);
        break;
    case DialogKind::Warning:
        dialogs().warning(this, title, text);
        break;
    case DialogKind::Error:
        dialogs().error(this, title, text);
        break;
    }
}

// The menus come first, because the left half connects their actions to the file list.
// update_button_states comes last, because it touches parts of the menus and of both halves.
void TonvaleGUI::setup_ui()
{
    _build_menus();

    halves = new QSplitter(Qt::Horizontal, this);
    halves->setContentsMargins(5, 5, 5, 5);
    halves->setChildrenCollapsible(false);
    QWidget* left = _build_left_half();
    QWidget* right = _build_right_half();
    halves->addWidget(left);
    halves->addWidget(right);
    // Equal halves to begin with; the divider moves them.
    halves->setStretchFactor(0, 1);
    halves->setStretchFactor(1, 1);
    halves->setSizes({500, 500});
    setCentralWidget(halves);
    _name_parts();
    update_button_states();
}

// Gives the parts the names of their members as object names, by which findChild and style sheets
// can reach them. It needs the finished window, as a null entry in the table would be dereferenced
// below. The log timer is made later and named where it is made.
void TonvaleGUI::_name_parts()
{
    const std::pair<QObject*, const char*> parts[] = {
        {file_list, "file_list"},
        {settings_panel, "settings_panel"},
        {option_silence_trimming, "option_silence_trimming"},
        {option_alac_conversion, "option_alac_conversion"},
        {option_cd_format, "option_cd_format"},
        {option_save_log, "option_save_log"},
        {option_loudness_tags, "option_loudness_tags"},
        {option_output_format, "option_output_format"},
        {start_button, "start_button"},
        {analyse_button, "analyse_button"},
        {cancel_button, "cancel_button"},
        {progress, "progress"},
        {log_tabs, "log_tabs"},
        {halves, "halves"},
        {list_and_log, "list_and_log"},
        {list_pages, "list_pages"},
        {library_panel, "library_panel"},
        {log_text, "log_text"},
        {loudness_chart, "loudness_chart"},
        {status_label, "status_label"},
        {add_files_action, "add_files_action"},
        {add_folder_action, "add_folder_action"},
        {process_library_action, "process_library_action"},
        {open_output_folder_action, "open_output_folder_action"},
        {save_report_action, "save_report_action"},
        {clear_action, "clear_action"},
        {exit_action, "exit_action"},
        {undo_action, "undo_action"},
        {redo_action, "redo_action"},
        {sort_by_name_action, "sort_by_name_action"},
        {sort_by_track_action, "sort_by_track_action"},
        {save_settings_action, "save_settings_action"},
        {load_settings_action, "load_settings_action"},
        {reset_action, "reset_action"},
        {about_action, "about_action"},
    };
    for (const auto& [part, name] : parts)
        part->setObjectName(QString::fromLatin1(name));
}

void TonvaleGUI::_build_menus()
{
    QMenu* file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    add_files_action = file_menu->addAction(QStringLiteral("Add Files..."));
    add_files_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    add_folder_action = file_menu->addAction(QStringLiteral("Add Folder..."));
    add_folder_action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    file_menu->addSeparator();
    process_library_action = file_menu->addAction(QStringLiteral("Process Library..."));
    file_menu->addSeparator();
    open_output_folder_action = file_menu->addAction(QStringLiteral("Open Output Folder"));
    // Stays off until a completed run has written unified files; _show_ending switches it, not
    // update_button_states.
    open_output_folder_action->setEnabled(false);
    save_report_action = file_menu->addAction(QStringLiteral("Save Report..."));
    save_report_action->setEnabled(false);
    file_menu->addSeparator();
    clear_action = file_menu->addAction(QStringLiteral("Clear List"));
    file_menu->addSeparator();
    exit_action = file_menu->addAction(QStringLiteral("Exit"));
    exit_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* edit_menu = menuBar()->addMenu(QStringLiteral("&Edit"));
    undo_action = edit_menu->addAction(QStringLiteral("Undo"));
    undo_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    redo_action = edit_menu->addAction(QStringLiteral("Redo"));
    redo_action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    edit_menu->addSeparator();
    sort_by_name_action = edit_menu->addAction(QStringLiteral("Sort by Name"));
    sort_by_track_action = edit_menu->addAction(QStringLiteral("Sort by Track Number"));

    QMenu* settings_menu = menuBar()->addMenu(QStringLiteral("&Settings"));
    save_settings_action = settings_menu->addAction(QStringLiteral("Save Settings to File"));
    load_settings_action = settings_menu->addAction(QStringLiteral("Load Settings from File"));
    reset_action = settings_menu->addAction(QStringLiteral("Reset to Defaults"));

    QMenu* help_menu = menuBar()->addMenu(QStringLiteral("&Help"));
    about_action = help_menu->addAction(QStringLiteral("About"));

    // "Exit" closes the window like its close button, so a run under way
    // is stopped cleanly first.
    connect(exit_action, &QAction::triggered, this, &QWidget::close);
    connect(open_output_folder_action, &QAction::triggered, this, [this] {
        // The outcome is looked up when the action is used, so the folder opened is that of the
        // latest album run.
        if (_last_outcome && !_last_outcome->output_dir.isEmpty())
            _open_folder(_last_outcome->output_dir);
    });
    connect(save_report_action, &QAction::triggered, this, &TonvaleGUI::save_report);
    // _settings_file does not exist yet while the menus are built. The lambda reads the member
    // when the action is triggered, by which time the constructor has set it.
    connect(save_settings_action, &QAction::triggered, this, [this] { _settings_file->save_settings_to_file(); });
    connect(load_settings_action, &QAction::triggered, this, [this] { _settings_file->load_config_from_file(); });
    connect(reset_action, &QAction::triggered, this,
            [this] { settings_panel->reset_to_defaults([this](const QString& text) { log(text); }); });
    connect(about_action, &QAction::triggered, this, &TonvaleGUI::show_about);
    connect(process_library_action, &QAction::triggered, this, &TonvaleGUI::process_library);
}

QWidget* TonvaleGUI::_build_left_half()
{
    auto* half = new QWidget;
    auto* rows = new QVBoxLayout(half);
    rows->setContentsMargins(5, 5, 5, 5);
    rows->setSpacing(0);

    // The list above, the run's controls and its log below; the divider
    // between them gives either the room.
    list_and_log = new QSplitter(Qt::Vertical, half);
    list_and_log->setChildrenCollapsible(false);
    list_and_log->setHandleWidth(7);
    rows->addWidget(list_and_log, 1);
    // The list, or a library run's albums in its place.
    list_pages = new QStackedWidget(list_and_log);
    list_and_log->addWidget(list_pages);
    // Built before the connections further down, which need it as their receiver; that is why the
    // list's menu actions are connected here and not in _build_menus.
    file_list = new FileListPanel([this](const QString& text) { log(text); }, list_pages);
    list_pages->addWidget(file_list);
    library_panel = new LibraryPanel(list_pages);
    list_pages->addWidget(library_panel);
    connect(library_panel, &LibraryPanel::back_requested, this, [this] { list_pages->setCurrentWidget(file_list); });
    auto* lower = new QWidget(list_and_log);
    list_and_log->addWidget(lower);
    // About nine rows of the list; the log and the chart a twelve-track
    // album's bars.
    list_and_log->setStretchFactor(0, 2);
    list_and_log->setStretchFactor(1, 3);
    list_and_log->setSizes({235, 450});
    auto* lower_rows = new QVBoxLayout(lower);
    lower_rows->setContentsMargins(0, 0, 0, 0);
    lower_rows->setSpacing(0);
    connect(file_list, &FileListPanel::list_changed, this, &TonvaleGUI::_on_list_changed);
    connect(add_files_action, &QAction::triggered, file_list, &FileListPanel::add_files);
    connect(add_folder_action, &QAction::triggered, file_list, &FileListPanel::add_folder);
    connect(clear_action, &QAction::triggered, file_list, &FileListPanel::clear_files);
    connect(undo_action, &QAction::triggered, file_list, &FileListPanel::undo);
    connect(redo_action, &QAction::triggered, file_list, &FileListPanel::redo);
    connect(sort_by_name_action, &QAction::triggered, file_list, &FileListPanel::sort_by_name);
    connect(sort_by_track_action, &QAction::triggered, file_list, &FileListPanel::sort_by_track_number);
    // Undo and Redo follow the list's history instead of update_button_states. The direct call
    // after the connection gives both their first state, before any history change has been
    // signalled.
    auto update_history = [this] {
        undo_action->setEnabled(file_list->can_undo());
        redo_action->setEnabled(file_list->can_redo());
    };
    connect(file_list, &FileListPanel::history_changed, this, update_history);
    update_history();
    // WidgetShortcut limits the keys to the moment the list box itself has the focus, so Delete
    // pressed in another part of the window removes no tracks.
    auto list_shortcut = [this](QKeySequence keys, void (FileListPanel::*command)()) {
        auto* shortcut = new QShortcut(keys, file_list->file_listbox);
        shortcut->setContext(Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, file_list, command);
    };
    list_shortcut(QKeySequence(Qt::Key_Delete), &FileListPanel::remove_selected);
    list_shortcut(QKeySequence(Qt::ALT | Qt::Key_Up), &FileListPanel::move_up);
    list_shortcut(QKeySequence(Qt::ALT | Qt::Key_Down), &FileListPanel::move_down);

    // Run controls.
    auto* heading = new QLabel(QStringLiteral("Option"), lower);
    heading->setFont(QFont(QStringLiteral("Arial"), 9, QFont::Bold));
    lower_rows->addWidget(heading, 0, Qt::AlignLeft);
    lower_rows->addSpacing(2);
    // Three to a row: a narrow window cuts no text, and the log keeps its room.
    auto* options_grid = new QGridLayout;
    options_grid->setHorizontalSpacing(10);
    options_grid->setVerticalSpacing(2);
    options_grid->setContentsMargins(5, 0, 5, 0);
    option_silence_trimming = new QCheckBox(QStringLiteral("Silence Trimming"), lower);
    option_alac_conversion = new QCheckBox(QStringLiteral("ALAC Conversion"), lower);
    option_cd_format = new QCheckBox(QStringLiteral("CD Format"), lower);
    option_save_log = new QCheckBox(QStringLiteral("Save Log"), lower);
    option_loudness_tags = new QCheckBox(QStringLiteral("Loudness Tags"), lower);
    option_loudness_tags->setToolTip(
        QStringLiteral("Write ReplayGain 2.0 track and album gains and peaks into the unified files and their copies"));
    int box_index = 0;
    for (QCheckBox* box :
         {option_silence_trimming, option_alac_conversion, option_cd_format, option_save_log, option_loudness_tags}) {
        // All on but the loudness tags. _recall_window falls back to the same values where nothing
        // is remembered, so the two places must be changed together.
        box->setChecked(box != option_loudness_tags);
        // Index 0 to 4 fill the first row and two places of the second. The index is 5 after the
        // loop, which puts the output format at row 1, column 2.
        options_grid->addWidget(box, box_index / 3, box_index % 3);
        ++box_index;
    }
    // The container beside the ticks, in the row's free place; its label
    // and box are one part, enabled and disabled together.
    auto* format_part = new QWidget(lower);
    option_output_format = new QComboBox(format_part);
    // The item's data, not its text, is what the run options parse and what is remembered between
    // starts, so the visible wording can change without touching either.
    option_output_format->addItem(QStringLiteral("WAV"), output_format_name(OutputFormat::Wav));
    option_output_format->addItem(QStringLiteral("FLAC"), output_format_name(OutputFormat::Flac));
    option_output_format->addItem(QStringLiteral("Same as input"), output_format_name(OutputFormat::Same));
    option_output_format->setToolTip(
        QStringLiteral("The unified files' format: WAV, FLAC (float tracks as 24-bit FLAC), or FLAC for FLAC inputs "
                       "and WAV for the others"));
    option_output_format->setAccessibleName(QStringLiteral("Output format"));
    auto* format_label = new QLabel(QStringLiteral("O&utput:"), format_part);
    // Makes the label's mnemonic, Alt+U, move the focus to the box.
    format_label->setBuddy(option_output_format);
    auto* format_row = new QHBoxLayout(format_part);
    format_row->setContentsMargins(0, 0, 0, 0);
    format_row->setSpacing(4);
    format_row->addWidget(format_label);
    format_row->addWidget(option_output_format);
    format_row->addStretch(1);
    options_grid->addWidget(format_part, box_index / 3, box_index % 3);
    // Column 3 holds nothing and takes the spare width, so the three used columns stay together at
    // the left.
    options_grid->setColumnStretch(3, 1);
    lower_rows->addLayout(options_grid);
    lower_rows->addSpacing(5);

    auto* run_row = new QHBoxLayout;
    run_row->setSpacing(10);
    run_row->setContentsMargins(5, 0, 10, 0);
    start_button = new QPushButton(QStringLiteral("S&tart"), lower);
    start_button->setToolTip(QStringLiteral("Process the list (Ctrl+Return)"));
    analyse_button = new QPushButton(QStringLiteral("A&nalyse"), lower);
    analyse_button->setToolTip(QStringLiteral("Measure the tracks and show the planned gains; write nothing"));
    cancel_button = new QPushButton(QStringLiteral("&Cancel"), lower);
    cancel_button->setToolTip(QStringLiteral("Stop the run (Esc)"));
    // From anywhere in the window: Ctrl+Return starts, Esc stops.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, [this] {
            // The button's enabled state decides for the key as well, so the shortcut follows the
            // rules in update_button_states without repeating them. Esc and the Cancel button are
            // paired the same way.
            if (start_button->isEnabled())
                start_processing();
        });
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, [this] {
        if (cancel_button->isEnabled())
            cancel_processing();
    });
    progress = new QProgressBar(lower);
    progress->setFixedWidth(150);
    // The bar counts in whole steps of a thousandth; _show_progress turns a fraction from 0 to 1
    // into them.
    progress->setRange(0, PROGRESS_STEPS);
    progress->setValue(0);
    progress->setAccessibleName(QStringLiteral("Run progress"));
    run_row->addWidget(start_button);
    run_row->addWidget(analyse_button);
    run_row->addWidget(cancel_button);
    run_row->addSpacing(5);
    run_row->addWidget(progress);
    run_row->addStretch(1);
    lower_rows->addLayout(run_row);
    lower_rows->addSpacing(5);
    connect(start_button, &QPushButton::clicked, this, &TonvaleGUI::start_processing);
    connect(analyse_button, &QPushButton::clicked, this, &TonvaleGUI::start_analysis);
    connect(cancel_button, &QPushButton::clicked, this, &TonvaleGUI::cancel_processing);

    // The log, and the chart of the last completed run beside it.
    auto* log_group = new QGroupBox(QStringLiteral("Processing Log"), lower);
    auto* log_layout = new QVBoxLayout(log_group);
    log_layout->setContentsMargins(5, 5, 5, 5);
    log_tabs = new QTabWidget(log_group);
    log_text = new QPlainTextEdit;
    // The report's tables line up only in a fixed-width font, unwrapped.
    log_text->setFont(log_pane_font());
    log_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Read, selected and copied, never typed into; Tab goes on to the next control.
    log_text->setReadOnly(true);
    log_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    log_text->setTabChangesFocus(true);
    log_text->setAccessibleName(QStringLiteral("Processing log"));
    // A drop here is for the list, not text for the pane.
    log_text->setAcceptDrops(false);
    log_text->viewport()->setAcceptDrops(false);
    // The pane follows new lines only while the reader is at its end: one
    // who scrolled up to read stays where they are. The text's height grows
    // after the lines are in, so the end is followed when it grows.
    QScrollBar* log_bar = log_text->verticalScrollBar();
    // Remembers whether the reader is at the end. At 100 of 100 the pane follows, and when the
    // maximum grows to 120 the handler below moves the bar there; at 80 of 100 the flag is off and
    // the view stays.
    connect(log_bar, &QScrollBar::valueChanged, this,
            [this, log_bar](int value) { _log_follows_end = value >= log_bar->maximum(); });
    // The flag still tells where the reader was before the text grew, because a growing range
    // alone does not change the bar's value.
    connect(log_bar, &QScrollBar::rangeChanged, this, [this, log_bar](int, int maximum) {
        if (_log_follows_end)
            log_bar->setValue(maximum);
    });
    loudness_chart = new LoudnessChart;
    log_tabs->addTab(log_text, QStringLiteral("Processing Log"));
    log_tabs->addTab(loudness_chart, QStringLiteral("Loudness"));
    log_layout->addWidget(log_tabs);
    lower_rows->addWidget(log_group, 1);

    rows->addSpacing(5);
    status_label = new QLabel(QStringLiteral("Ready"), half);
    status_label->setAccessibleName(QStringLiteral("Status"));
    status_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status_label->setContentsMargins(3, 1, 3, 1);
    rows->addWidget(status_label);
    return half;
}

QWidget* TonvaleGUI::_build_right_half()
{
    auto* half = new QWidget;
    auto* rows = new QVBoxLayout(half);
    rows->setContentsMargins(5, 5, 5, 5);
    rows->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("Settings"), half);
    title->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
    title->setAlignment(Qt::AlignHCenter);
    rows->addWidget(title);
    rows->addSpacing(5);

    auto* scroll = new QScrollArea(half);
    scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area is left out of the focus order, so Tab goes straight to the controls inside
    // it.
    scroll->setFocusPolicy(Qt::NoFocus);
    // With no horizontal bar, anything wider than the view would be out of reach. The minimum
    // width set below therefore adds up the panel, the vertical bar and both frame edges.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setWidgetResizable(true);
    // Has to come before the minimum width is worked out, and hands the panel's ownership to the
    // scroll area.
    scroll->setWidget(settings_panel);
    // The sliders keep their room however narrow the window gets.
    scroll->setMinimumWidth(settings_panel->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width()
                            + 2 * scroll->frameWidth());
    rows->addWidget(scroll, 1);
    return half;
}

const QStringList& TonvaleGUI::input_files() const
{
    return file_list->input_files();
}

// Returns the whole text; the label itself may show it shortened in the middle.
QString TonvaleGUI::status_text() const
{
    return _status;
}

void TonvaleGUI::_set_status(const QString& text)
{
    // Cut to the line's width, the whole text in its bubble.
    const int width = std::max(status_label->width() - 12, 200);
    // The width has a floor of 200, which matters before the layout has given the label its size:
    // a label 150 wide would otherwise leave 138 pixels for the text.
    status_label->setText(status_label->fontMetrics().elidedText(text, Qt::ElideMiddle, width));
    status_label->setToolTip(text);
    // Kept apart from the label, whose text may have lost its middle and could not be read back.
    _status = text;
    emit status_changed(text);
}

// Works with a cursor of its own on the document, so the reader's selection in the pane is not
// moved. The text goes in exactly as it is, without an added line break, which is why the messages
// carry their own. Scrolling is left to the scroll bar's two handlers.
void TonvaleGUI::_append_log(const QString& text)
{
    QTextCursor cursor(log_text->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
}

// Runs at each tick of the log timer, once during construction and once when a run is stopped for
// closing.
void TonvaleGUI::process_log_queue()
{
    _runs->deliver();
}

// Another list is another album: what the last run showed is its own, not
// this one's. The chart stays, marked as the earlier run's. The same tracks
// in another order keep what the run made of each.
void TonvaleGUI::_on_list_changed(bool same_files)
{
    list_pages->setCurrentWidget(file_list);
    // The earlier results go just when the tracks themselves changed, no run is under way and
    // there is something to clear. Without the _processing test a change in the list could wipe
    // the status and progress of a live run.
    if (!same_files && !_processing && (_last_outcome || _last_report)) {
        // Turns Save Report off through update_button_states below. _last_outcome is left in
        // place, so Open Output Folder still leads to the files of the earlier run.
        _last_report = nullptr;
        file_list->clear_statuses();
        loudness_chart->mark_list_changed();
        _show_progress(0.0);
        _set_status(QStringLiteral("Ready"));
    }
    // Needed on every change, since Start and Analyse depend on whether the list is empty.
    update_button_states();
}

// Shown by the desktop's file manager; where there is none, the window says
// where the files are.
void TonvaleGUI::_open_folder(const QString& folder)
{
    if (!dialogs().open_folder(folder)) {
        const QString where = QDir::toNativeSeparators(folder);
        log(QStringLiteral("Could not open the folder (no file manager answered): ") + where + QLatin1Char('\n'));
        _set_status(QStringLiteral("Output folder: ") + where);
    }
}

void TonvaleGUI::update_button_states()
{
    // Nothing the run has read or will read changes while it runs: the
    // options, the panel, the list and the settings. The log, the tabs and
    // Cancel stay live.
    const bool idle = !_processing;
    // The output format is switched through its parent, which holds the label as well, so both
    // grey out together.
    for (QWidget* control : std::initializer_list<QWidget*>{option_silence_trimming, option_alac_conversion,
                                                             option_cd_format, option_save_log, option_loudness_tags,
                                                             option_output_format->parentWidget(), settings_panel})
        control->setEnabled(idle);
    file_list->set_editable(idle);
    // Undo and Redo are not in this list, as their state comes from the list's history_changed
    // signal.
    for (QAction* action : {add_files_action, add_folder_action, clear_action, sort_by_name_action, sort_by_track_action,
                            save_settings_action, load_settings_action, reset_action})
        action->setEnabled(idle);
    start_button->setEnabled(!_processing && !input_files().isEmpty());
    analyse_button->setEnabled(!_processing && !input_files().isEmpty());
    // Three conditions: no run, something to report, and no report being written. The thread
    // counts as joinable from its start until the callback in the window's thread has joined it,
    // even if its work is already done.
    save_report_action->setEnabled(!_processing && _last_report != nullptr && !_report_thread.joinable());
    cancel_button->setEnabled(_processing);
    process_library_action->setEnabled(!_processing);
}

// Collects the whole window into one value, for album and library runs alike. The peak target, the
// iterations and the workers appear twice, as fields of their own and inside `panel`, and both
// come from the same rows.
RunOptions TonvaleGUI::current_run_options() const
{
    RunOptions options;
    options.silence_trimming = option_silence_trimming->isChecked();
    options.alac_conversion = option_alac_conversion->isChecked();
    options.cd_format = option_cd_format->isChecked();
    options.save_log = option_save_log->isChecked();
    options.loudness_tags = option_loudness_tags->isChecked();
    // Reads the item's data, which holds the format's name, and not the text shown to the user.
    options.output_format = parse_output_format(option_output_format->currentData().toString());
    options.target_tp = settings_panel->var_target_tp->value();
    options.max_iterations = static_cast<int>(settings_panel->var_max_iter->value());
    options.max_workers = static_cast<int>(settings_panel->var_max_workers->value());
    options.panel = settings_panel->settings();
    return options;
}

void TonvaleGUI::start_processing()
{
    _start_run(RunMode::Write);
}

void TonvaleGUI::start_analysis()
{
    _start_run(RunMode::AnalyseOnly);
}

// The common path of Start and Analyse, which differ in the mode and the first status text. The
// checks come before _begin_run, because that clears the log and locks the window, and nothing
// here would undo it.
void TonvaleGUI::_start_run(RunMode mode)
{
    if (input_files().isEmpty()) {
        dialogs().warning(this, QStringLiteral("No Files"), QStringLiteral("Please add audio files first."));
        return;
    }
    // Not the same as _processing: that flag is cleared by a signal and can already be off, with
    // Start enabled again, while the thread is still ending.
    if (_runs->running())
        return;  // the last run's thread is still winding down
    list_pages->setCurrentWidget(file_list);
    // Sets _processing before the controller starts, so the options and the list are locked by the
    // time the run begins.
    _begin_run(mode == RunMode::AnalyseOnly ? QStringLiteral("Analysing...") : QStringLiteral("Processing..."));
    _show_progress(0.0);
    file_list->clear_statuses();
    for (const QString& path : input_files())
        file_list->set_status(path, RowStatus::Waiting);
    // The options and the log's text go over as functions, not values, so each is read from the
    // window at the moment the controller calls it.
    _runs->start_album(
        input_files(), mode, [this] { return current_run_options(); }, [this] { return log_text->toPlainText(); });
}

// What album and library runs have in common at their start. Clearing the log discards the earlier
// run's text, and tab 0 is the log, brought forward in case the chart was showing. The chart keeps
// its bars but is marked as belonging to an earlier run.
void TonvaleGUI::_begin_run(const QString& status)
{
    _processing = true;
    update_button_states();
    log_text->clear();
    log_tabs->setCurrentIndex(0);
    loudness_chart->mark_previous_run();
    _set_status(status);
}

// Just asks the run to stop. _processing stays set and the controls stay locked until the run
// reports its end, so the buttons are not touched here.
void TonvaleGUI::cancel_processing()
{
    _runs->cancel();
    log(QStringLiteral("\n=== CANCEL REQUESTED ===\n"));
    _set_status(QStringLiteral("Cancelling..."));
}

// Receives the controller's completed signal after an album run and is called directly by the
// library's ending handler. It does not touch the status or the bar, which the ending handlers
// set.
void TonvaleGUI::processing_complete()
{
    _processing = false;
    update_button_states();
}

// Expects a fraction from 0 to 1 and rounds to the nearest step, so 0.3337 gives 334 of 1000.
void TonvaleGUI::_show_progress(double fraction)
{
    progress->setValue(static_cast<int>(std::lround(fraction * PROGRESS_STEPS)));
}

void TonvaleGUI::_on_progress(const ProgressEvent& event)
{
    // The bar and the status line show the controller's running totals; the event itself is used
    // for the rows further down.
    _show_progress(_runs->fraction());
    // After a cancel the line keeps saying so instead of being overwritten by progress that still
    // comes in. The prefix names the album in a library run and is empty otherwise.
    if (!_runs->cancel_requested())
        _set_status(_album_prefix + _runs->status_line());
    // A library's albums have their rows in the library's table, not in the list.
    if (_in_library_run)
        return;

    // The rows: working once a stage has begun, done with the gain they
    // got, or why they fell out.
    if (event.kind == ProgressEvent::Kind::StageStarted) {
        // Moves just the rows still waiting, so a status a track has already been given is not
        // overwritten. Other stages leave the rows alone when they start.
        if (event.stage == RunStage::Analysis)
            for (const QString& path : input_files())
                if (file_list->status_of(path) == RowStatus::Waiting)
                    file_list->set_status(path, RowStatus::Working);
        return;
    }
    // The stages that make copies of an already written file. Their failures must not turn a row
    // that is done into a failed one.
    const bool pass = event.stage == RunStage::Alac || event.stage == RunStage::Cd;
    // A finished save makes the row done, with its gain from `detail`. Any other finished step
    // moves a waiting row to working, and a finished copy changes nothing.
    if (event.outcome == FileOutcome::Done) {
        if (event.stage == RunStage::Saving)
            file_list->set_status(event.file, RowStatus::Done, event.detail,
                                  QStringLiteral("Written with a gain of ") + event.detail);
        else if (!pass && file_list->status_of(event.file) == RowStatus::Waiting)
            file_list->set_status(event.file, RowStatus::Working);
    } else if (pass) {
        // The unified file stands; the copy is what is missing, skipped
        // (a layout ALAC cannot keep) or failed.
        const QString note = file_list->note_of(event.file);
        const QString why =
            event.outcome == FileOutcome::Skipped ? QStringLiteral("ALAC copy skipped: ") + event.detail : event.detail;
        // Adds the reason on a new line under the note already there and leaves the row's status
        // as it is. A note "Written with a gain of +1.2 dB" thus keeps its first line when a copy
        // is skipped.
        file_list->model().set_note(event.file, (note.isEmpty() ? QString() : note + QLatin1Char('\n')) + why);
    } else {
        // Outside the copy stages a track that is skipped or fails has no gain to show, so that
        // text is empty and the reason goes into the note.
        file_list->set_status(event.file, event.outcome == FileOutcome::Skipped ? RowStatus::Skipped : RowStatus::Failed,
                              QString(), event.detail);
    }
}

// Settles the rows first and then, for a completed run, the bar, the status and the closing
// dialog. The order matters: the sweep over waiting and working rows has to come after the others,
// or it would take tracks with a known result for untouched ones. _on_run_thread_ended leaves this
// out when the window is about to close.
void TonvaleGUI::_show_ending(const RunOutcome& outcome)
{
    // Inputs the run gave up on, whatever stage they fell out in.
    for (const QString& path : outcome.failed_inputs) {
        // A failed input without a recorded reason still gets its status, with an empty note.
        const auto reason = outcome.reasons.find(path);
        file_list->set_status(path, RowStatus::Failed, QString(),
                              reason != outcome.reasons.end() ? reason->second : QString());
    }
    for (const QString& path : outcome.off_target_inputs)
        file_list->set_status(path, RowStatus::OffTarget, QString(),
                              QStringLiteral("More than 0.1 LU from the album's loudness"));
    // Each track's figures: what it got, or with a plan what it would get.
    if (outcome.summary && outcome.ending == RunOutcome::Ending::Completed)
        for (const ReportRow& row : outcome.summary->rows)
            if ((outcome.analysis_only || row.saved) && !outcome.failed_inputs.contains(row.input_path))
                file_list->model().set_figures(row.input_path, {.gain_db = row.applied_gain,
                                                                .before_lufs = row.before_lufs,
                                                                .after_lufs = row.after_lufs,
                                                                .after_tp_dbtp = row.after_tp_fine,
                                                                .measurable = row.measurable});
    // A plan: each row with the gain it would get.
    if (outcome.analysis_only && outcome.summary && outcome.ending == RunOutcome::Ending::Completed)
        for (const ReportRow& row : outcome.summary->rows)
            if (!outcome.failed_inputs.contains(row.input_path))
                file_list->set_status(
                    row.input_path, RowStatus::Planned, cformat("%+.2f dB", row.applied_gain),
                    (row.measurable ? cformat("Planned gain %+.2f dB: %.1f → %.1f LUFS, true peak %.1f → %.1f dBTP. ",
                                              row.applied_gain, row.before_lufs, row.after_lufs, row.before_tp_fine,
                                              row.after_tp_fine)
                                    : cformat("Planned gain %+.2f dB (not measurable). ", row.applied_gain))
                        + QStringLiteral("Nothing was written."));
    // Rows left at "waiting" or "working" had nothing happen to them: a
    // cancel stopped the run before it reached them.
    const bool cancelled = outcome.ending == RunOutcome::Ending::Cancelled;
    // Failed, off-target, planned and done rows are past these two states and are left alone.
    // After an ending other than a cancel the leftover rows go back to no status at all.
    for (const QString& path : input_files()) {
        const RowStatus status = file_list->status_of(path);
        if (status == RowStatus::Waiting || status == RowStatus::Working)
            file_list->set_status(path, cancelled ? RowStatus::Cancelled : RowStatus::None, QString(),
                                  cancelled ? QStringLiteral("The run was cancelled before this track was written")
                                            : QString());
    }
    // A cancelled or failed run ends here: its rows are settled, but no closing dialog is shown
    // and Open Output Folder keeps the state it had.
    if (outcome.ending != RunOutcome::Ending::Completed)
        return;
    _show_progress(1.0);
    const RunEnding ending = describe_ending(outcome);
    _set_status(ending.status);
    // Follows the latest completed run, so one that wrote no unified files, such as an analysis,
    // switches the action off again.
    open_output_folder_action->setEnabled(outcome.unified_files_written);
    // Asks the disk as well, so the dialog does not offer a folder that is no longer there.
    const bool offer_folder = outcome.unified_files_written && QDir(outcome.output_dir).exists();
    if (dialogs().run_ending(this, ending.kind, ending.title, ending.text, offer_folder))
        _open_folder(outcome.output_dir);
}

// Stores the outcome before anything is shown, because the Open Output Folder and Save Report
// actions work from it. _processing is not cleared here; the completed signal does that.
void TonvaleGUI::_on_run_thread_ended(const RunOutcome& outcome)
{
    _last_outcome = outcome;
    // Holds a copy of the outcome and builds the report when called. The work is thus done when a
    // report is saved, on the thread that writes it, and not after each run.
    _last_report = [outcome] { return report_of_run(outcome); };
    update_button_states();
    // Without a completed run there is no full set of figures, so the chart stays as it was and is
    // marked as an earlier run's.
    if (outcome.ending == RunOutcome::Ending::Completed && outcome.summary)
        loudness_chart->show_summary(*outcome.summary);
    else
        loudness_chart->mark_previous_run();
    if (outcome.ending == RunOutcome::Ending::Cancelled || outcome.ending == RunOutcome::Ending::Failed)
        _show_progress(0.0);
    // No dialog when the window is closing, as it would hold the closing up until someone answered
    // it.
    if (!_close_when_run_ends)
        _show_ending(outcome);
    // Emitted before the window closes, so a listener still finds it open.
    emit run_finished();
    if (_close_when_run_ends)
        close();
}

// Asks for a place, then builds and writes the report on a thread of its own, so the window stays
// live meanwhile. One report is written at a time: the thread member doubles as the sign that a
// save is under way.
void TonvaleGUI::save_report()
{
    if (!_last_report)
        return;
    const QString title = QStringLiteral("Save Report");
    const QString output_dir = _last_outcome ? _last_outcome->output_dir : QString();
    // Proposes the run's output folder if it still exists, then the folder last used for a report,
    // then the home folder.
    const QString directory = !output_dir.isEmpty() && QDir(output_dir).exists()
                                  ? output_dir
                                  : remembered_folder(QStringLiteral("report"), QDir::homePath());
    const QString proposed =
        QStringLiteral("tonvale_report_") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"))
        + QStringLiteral(".json");
    const QString path = dialogs().save_file(this, title, directory, proposed,
                                             QStringLiteral("JSON report (*.json);;CSV report (*.csv)"), QStringLiteral("json"));
    if (path.isEmpty())
        return;
    remember_folder(QStringLiteral("report"), QFileInfo(path).absolutePath(), true);
    // Tested after the file dialog, right before the assignment below: assigning to a std::thread
    // that is still joinable ends the program.
    if (_report_thread.joinable())
        return;
    _set_status(QStringLiteral("Saving report..."));
    // The function is copied into the thread, so a change in the list, which sets _last_report to
    // null, does not disturb a report being written.
    _report_thread = std::thread([this, path, title, make_report = _last_report] {
        const QString error = write_report(path, make_report());
        // Widgets may be touched from the window's thread alone, so the result is posted to its
        // event loop. A result posted to a window that is then destroyed is dropped.
        QMetaObject::invokeMethod(
            this,
            [this, path, title, error] {
                // The thread has nothing left to do after posting this, so the wait is short. The
                // join must come before update_button_states, which keeps Save Report off as long
                // as the thread is joinable.
                _report_thread.join();
                update_button_states();
                // An empty text from write_report means the file was written.
                if (!error.isEmpty()) {
                    _set_status(QStringLiteral("Report not saved"));
                    dialogs().error(this, title, QStringLiteral("Could not save the report:\n") + error);
                    return;
                }
                _set_status(QStringLiteral("Report saved"));
                log(QStringLiteral("Report saved: ") + QDir::toNativeSeparators(path) + QStringLiteral("\n"));
            },
            Qt::QueuedConnection);
    });
    // Called with the thread already started, which switches Save Report off until the callback
    // above has joined it.
    update_button_states();
}

// Just picks the folder and remembers it; the checks, the plan and the question are in
// start_library_run, which can be given a folder directly.
void TonvaleGUI::process_library()
{
    const QString root = dialogs().existing_folder(this, QStringLiteral("Process Library"),
                                                   remembered_folder(QStringLiteral("library"), QDir::homePath()));
    if (root.isEmpty())
        return;
    remember_folder(QStringLiteral("library"), root, true);
    start_library_run(root);
}

// Works out the whole plan before anything is locked: each refusal and a "no" to the question
// returns with _processing still off and the log untouched. The run begins with _begin_run, once
// the person has agreed.
void TonvaleGUI::start_library_run(const QString& root)
{
    if (_runs->running() || _processing)
        return;
    const QString title = QStringLiteral("Process Library");
    if (is_inside_program_output(root)) {
        dialogs().error(this, title,
                        QDir::toNativeSeparators(root)
                            + QStringLiteral(" lies in a folder this program writes; choose the library's own folder."));
        return;
    }
    const LibraryScan scan = find_library_albums(root);
    if (scan.albums.empty()) {
        dialogs().information(this, title,
                              QStringLiteral("No albums found in %1: no folder in it holds WAV, FLAC or M4A files.")
                                  .arg(QDir::toNativeSeparators(root)));
        return;
    }
    // What will happen to each album, in the list's place while the
    // question is asked.
    const RunOptions options = current_run_options();
    // The settings an album's record is compared with. They come from the same options the run is
    // given, so the plan and the run judge by the same values.
    const QJsonObject settings = album_run_settings(options);
    int up_to_date = 0;
    std::vector<LibraryPanel::PlannedAlbum> plan;
    std::vector<double> weights;
    for (const LibraryAlbum& album : scan.albums) {
        const RecordCheck check = check_album_record(album, settings);
        up_to_date += check.up_to_date ? 1 : 0;
        plan.push_back({album.name, static_cast<int>(album.files.size()), check.up_to_date, check.why});
        // An album counts by its number of files and not at all when up to date. Albums of 12, 10
        // and 8 files with the second up to date give 12, 0 and 8.
        weights.push_back(check.up_to_date ? 0.0 : static_cast<double>(album.files.size()));
    }
    library_panel->show_plan(root, plan);
    // Remembered so that a "no" brings back the page that was showing, which may be the library
    // page of an earlier run.
    QWidget* shown_before = list_pages->currentWidget();
    list_pages->setCurrentWidget(library_panel);
    const int count = static_cast<int>(scan.albums.size());
    // For three albums with one up to date this reads "3 albums found: 2 to do, 1 up to date."; a
    // single album is written "1 album".
    if (!dialogs().start_or_cancel(this, title,
                                   QStringLiteral("%1 found: %2 to do, %3 up to date.")
                                       .arg(count == 1 ? QStringLiteral("1 album") : QStringLiteral("%1 albums").arg(count))
                                       .arg(count - up_to_date)
                                       .arg(up_to_date))) {
        list_pages->setCurrentWidget(shown_before);
        return;
    }

    _begin_run(QStringLiteral("Processing library..."));
    _album_prefix.clear();
    _show_progress(0.0);
    _library_root = root;
    // Set before the run starts, because _on_progress uses it to leave the file list's rows alone
    // while albums are processed.
    _in_library_run = true;
    // Kept for the report, which is to name the options the run had and not those showing in the
    // window when it is saved.
    _library_options = {.run = options, .album_jobs = 1};
    _runs->start_library(scan, options, weights);
}

// The index counts from 0 and the text from 1. The name is filled in last, so a "%1" in an album's
// name is not taken for a placeholder.
void TonvaleGUI::_on_album_started(int index, int count, const LibraryAlbum& album)
{
    _album_prefix = QStringLiteral("Album %1 of %2 (%3): ").arg(index + 1).arg(count).arg(album.name);
    library_panel->album_started(index);
    // Drops the colon and space that join the prefix to a status line: "Album 2 of 5 (Name): "
    // becomes "Album 2 of 5 (Name)".
    if (!_runs->cancel_requested())
        _set_status(_album_prefix.chopped(2));
}

// The album's row says how it ended; the Loudness tab shows the chart of
// the last album measured.
void TonvaleGUI::_on_album_ended(int index, const LibraryAlbumRun& run)
{
    library_panel->album_ended(index, run);
    _show_progress(_runs->fraction());
    // An album may end without a run or without figures; its row is still updated, and the chart
    // keeps the album measured before it.
    if (run.run && run.run->summary && run.run->ending == RunOutcome::Ending::Completed)
        loudness_chart->show_summary(*run.run->summary,
                                     QStringLiteral("The last album of the library run: ") + run.album.name);
}

// The library's counterpart of _on_run_thread_ended. It leaves library mode and unlocks the window
// before any dialog appears, so the window is in its idle state while the question is open.
void TonvaleGUI::_on_library_thread_ended(const LibraryOutcome& outcome)
{
    // Set before processing_complete, whose button update enables Save Report when this is not
    // null.
    _last_report = [outcome, options = _library_options] { return report_of_library(outcome, options); };
    const QString root = _library_root;
    _album_prefix.clear();
    _in_library_run = false;
    library_panel->run_stopped(outcome.cancelled);
    processing_complete();
    // Adds up the five ways an album can end. With 3 written, 5 up to date, 1 with problems and 1
    // failed, the text reads "3 of 10 albums written, 5 up to date."
    const qsizetype count = outcome.written.size() + outcome.up_to_date.size() + outcome.with_problems.size()
                            + outcome.failed.size() + outcome.elsewhere.size();
    if (outcome.cancelled) {
        _show_progress(0.0);
        _set_status(QStringLiteral("Cancelled"));
    } else {
        _show_progress(1.0);
        QString text = QStringLiteral("%1 of %2 albums written, %3 up to date.")
                           .arg(outcome.written.size())
                           .arg(count)
                           .arg(outcome.up_to_date.size());
        // Each problem album with its reason, as its row says it, and each
        // album another run (a command line, another machine) holds.
        for (const auto& [ending, heading] : {std::pair{"written with problems", "Written with problems:"},
                                              std::pair{"failed", "Failed:"},
                                              std::pair{"under way elsewhere", "Under way in another run:"}}) {
            // Gathers the albums whose ending equals this text, and adds the heading if there was
            // at least one. The texts must match those in album.ending exactly, or the albums
            // would be missing from the message.
            QString part;
            for (const LibraryAlbumRun& album : outcome.albums)
                if (album.ending == QLatin1String(ending))
                    part += QLatin1Char('\n') + album.album.name
                            + (album.detail.isEmpty() ? QString() : QStringLiteral(": ") + album.detail);
            if (!part.isEmpty())
                text += QStringLiteral("\n\n") + QLatin1String(heading) + part;
        }
        text += QStringLiteral("\n\nLibrary: ") + QDir::toNativeSeparators(root);
        const bool problems = outcome.exit_status() != 0;
        _set_status(problems ? QStringLiteral("Library completed with problems") : QStringLiteral("Library completed"));
        // Left out when the window is closing, which should not wait for an answer.
        if (!_close_when_run_ends
            && dialogs().run_ending(this, problems ? DialogKind::Warning : DialogKind::Info,
                                    QStringLiteral("Library Run Complete"), text, true))
            dialogs().open_folder(root);
    }
    emit run_finished();
    if (_close_when_run_ends)
        close();
}

// Closes without asking, unlike closeEvent. The exit flag is set first, because with a run under
// way the window closes later, from the handler of the run's end.
void TonvaleGUI::close_for_stop_request()
{
    _exit_when_closed = true;
    if (_runs->running()) {
        // A second request while the run is already being stopped has nothing more to do.
        if (!_close_when_run_ends)
            _stop_run_for_closing();
        return;
    }
    close();
}

// Sets the closing flag before the cancel, so that whichever ending handler comes next skips its
// dialog and closes the window. The log is delivered at once instead of at the next tick.
void TonvaleGUI::_stop_run_for_closing()
{
    _close_when_run_ends = true;
    // A run the person has already cancelled does not get a second cancel line in the log.
    if (!_runs->cancel_requested())
        cancel_processing();
    _runs->stop_for_closing();
    process_log_queue();
}

// Accepts a drag just when it holds at least one local path, so the pointer shows beforehand
// whether a drop will do anything.
void TonvaleGUI::dragEnterEvent(QDragEnterEvent* event)
{
    if (!dropped_local_paths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TonvaleGUI::dropEvent(QDropEvent* event)
{
    const QStringList paths = dropped_local_paths(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    for (const QString& path : paths)
        file_list->add_file_or_folder(path);
}

// Called from closeEvent when the window really closes. The sliders of the settings panel are not
// among what is stored here; they have their own settings file.
void TonvaleGUI::_remember_window() const
{
    auto settings = remembered_settings();
    settings->setValue(QStringLiteral("window/geometry"), saveGeometry());
    settings->setValue(QStringLiteral("window/halves"), halves->saveState());
    settings->setValue(QStringLiteral("window/list_and_log"), list_and_log->saveState());
    settings->setValue(QStringLiteral("options/silence_trimming"), option_silence_trimming->isChecked());
    settings->setValue(QStringLiteral("options/alac_conversion"), option_alac_conversion->isChecked());
    settings->setValue(QStringLiteral("options/cd_format"), option_cd_format->isChecked());
    settings->setValue(QStringLiteral("options/save_log"), option_save_log->isChecked());
    settings->setValue(QStringLiteral("options/loudness_tags"), option_loudness_tags->isChecked());
    settings->setValue(QStringLiteral("options/output_format"), option_output_format->currentData());
}

// Restores what _remember_window stored. Keys must be the same in both, and a missing one leaves
// the window's layout as it is or gives the option its default.
void TonvaleGUI::_recall_window()
{
    const auto settings = remembered_settings();
    if (settings->contains(QStringLiteral("window/geometry"))) {
        restoreGeometry(settings->value(QStringLiteral("window/geometry")).toByteArray());
        // Remembered on a larger screen, or on one no longer there: the
        // window comes back whole on the screen it opens on.
        const QScreen* shown_on = QGuiApplication::screenAt(geometry().center());
        if (!shown_on)
            shown_on = QGuiApplication::primaryScreen();
        // A maximised or full-screen window already fits its screen, and a new geometry would take
        // it out of that state. The window's frame is not known yet, so showEvent checks once more
        // with it.
        if (shown_on && !isMaximized() && !isFullScreen())
            setGeometry(fitted_into(geometry(), shown_on->availableGeometry(), minimumSize()));
    }
    if (settings->contains(QStringLiteral("window/halves")))
        halves->restoreState(settings->value(QStringLiteral("window/halves")).toByteArray());
    if (settings->contains(QStringLiteral("window/list_and_log")))
        list_and_log->restoreState(settings->value(QStringLiteral("window/list_and_log")).toByteArray());
    option_silence_trimming->setChecked(settings->value(QStringLiteral("options/silence_trimming"), true).toBool());
    option_alac_conversion->setChecked(settings->value(QStringLiteral("options/alac_conversion"), true).toBool());
    option_cd_format->setChecked(settings->value(QStringLiteral("options/cd_format"), true).toBool());
    option_save_log->setChecked(settings->value(QStringLiteral("options/save_log"), true).toBool());
    option_loudness_tags->setChecked(settings->value(QStringLiteral("options/loudness_tags"), false).toBool());
    const int format = option_output_format->findData(
        settings->value(QStringLiteral("options/output_format"), output_format_name(OutputFormat::Wav)).toString());
    // findData gives -1 for a name that is not in the box; the max turns that into entry 0, WAV.
    option_output_format->setCurrentIndex(std::max(format, 0));
}

// Once shown, its frame is known: the window, frame and all, is put on the
// screen it opens on, shrunk (not under its minimum) where it must.
void TonvaleGUI::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (isMaximized() || isFullScreen())
        return;
    // Goes by the middle of the frame, so a window lying across two screens is fitted into the one
    // that holds its centre.
    const QScreen* shown_on = QGuiApplication::screenAt(frameGeometry().center());
    if (!shown_on)
        shown_on = QGuiApplication::primaryScreen();
    if (!shown_on)
        return;
    const QRect frame = frameGeometry();
    const QRect available = shown_on->availableGeometry();
    if (available.contains(frame))
        return;
    // The thickness of the frame on each side, measured as the distance between the window with
    // its frame and without it.
    const QMargins margins(geometry().left() - frame.left(), geometry().top() - frame.top(),
                           frame.right() - geometry().right(), frame.bottom() - geometry().bottom());
    // Fits the frame and then takes its edges off again. With edges of 8, 31, 8 and 8, a 1000 x
    // 750 window has a 1016 x 789 frame; on a 1366 x 728 screen that shrinks to 1016 x 728, which
    // leaves 1000 x 689, if the minimum allows it.
    const QRect fitted = fitted_into(frame, available, minimumSize().grownBy(margins));
    setGeometry(fitted.marginsRemoved(margins));
}

// While a run is under way the event is ignored whatever the answer, and a "yes" just starts the
// stopping. The window is closed by a later close() from the ending handler, which comes through
// here again with no run left.
void TonvaleGUI::closeEvent(QCloseEvent* event)
{
    if (_runs->running()) {
        // Closes once the run has reached its next check point and cleaned
        // up after itself; a run is only stopped when the person says so.
        event->ignore();
        // Someone who has already agreed is not asked again when closing a second time.
        if (!_close_when_run_ends
            && !dialogs().question(this, QStringLiteral("Stop the Run?"),
                                   QStringLiteral("A run is under way. Stop it and close?")))
            return;
        _stop_run_for_closing();
        return;
    }
    // Stored at the real closing and not at an attempt that a run held back, so the last state of
    // the window is the one kept.
    _remember_window();
    QMainWindow::closeEvent(event);
    // After a stop request the program itself must end, so the event loop is left explicitly
    // instead of relying on the closed window to do it.
    if (_exit_when_closed)
        QCoreApplication::exit(0);
}

// Warns a little later through the window's timer, so the warning comes once the window is up. It
// blocks nothing: runs can still be started, and a window destroyed before then gets no call.
void TonvaleGUI::check_ffmpeg_at_startup()
{
    if (!ffmpeg_executable_found())
        QTimer::singleShot(FFMPEG_WARNING_DELAY_MS, this, &TonvaleGUI::_show_ffmpeg_warning);
}

QString TonvaleGUI::ffmpeg_warning_text()
{
    // As wide as the log pane of the smallest window.
    const QString rule(44, QLatin1Char('='));
    // The empty last entry and the final line break leave one blank line after the closing rule,
    // which sets the warning apart from what is logged next.
    return QStringList{
               rule,
               QStringLiteral("WARNING: FFmpeg not found!"),
               rule,
               QStringLiteral("FFmpeg is required for LUFS processing."),
               QString(),
               QStringLiteral("Please do one of the following:"),
#ifdef _WIN32
               QStringLiteral("1. Place ffmpeg.exe in the same folder as this program"),
               QStringLiteral("2. Add FFmpeg to your system PATH"),
               QString(),
               QStringLiteral("Download FFmpeg from: https://ffmpeg.org/download.html"),
#else
               QStringLiteral("1. Install it with your package manager,"),
               QStringLiteral("   for example: sudo apt install ffmpeg"),
               QStringLiteral("2. Or place an ffmpeg program in the same"),
               QStringLiteral("   folder as this program"),
#endif
               rule,
               QString(),
           }
               .join(QLatin1Char('\n'))
           + QLatin1Char('\n');
}

// Uses the log and the status line instead of a dialog, so nothing has to be answered at the
// start.
void TonvaleGUI::_show_ffmpeg_warning()
{
    log(ffmpeg_warning_text());
    _set_status(QStringLiteral("Warning: FFmpeg not found"));
}

QString TonvaleGUI::about_text()
{
    return QStringList{
               QStringLiteral("Tonvale GUI Version ") + QString::fromLatin1(VERSION),
               QString(),
               QStringLiteral("A graphical interface for LUFS audio processing."),
               QString(),
               QStringLiteral("Features:"),
               QStringLiteral("- LUFS normalization with True Peak limiting (always enabled)"),
               QStringLiteral("- Silence trimming (optional)"),
               QStringLiteral("- High-resolution audio support (32-bit/96kHz)"),
               QStringLiteral("- ALAC (Apple Lossless) conversion (optional)"),
               QStringLiteral("- CD format conversion (44.1kHz/16-bit) (optional)"),
               QStringLiteral("- Metadata preservation"),
               QString(),
               QStringLiteral("Use the \"Processing Options\" checkboxes to enable/disable optional features."),
               QString(),
               QStringLiteral("Supported formats: WAV, FLAC, M4A"),
               QString(),
               QStringLiteral("Developed for professional audio workflows."),
           }
               .join(QLatin1Char('\n'))
           + QLatin1Char('\n');
}

void TonvaleGUI::show_about()
{
    dialogs().information(this, QStringLiteral("About Tonvale"), about_text());
}

}  // namespace tonvale::gui
