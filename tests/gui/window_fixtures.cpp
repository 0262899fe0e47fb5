/*
 * Lets tests run the window's commands without a person: dialogs are answered from queues, parts
 * are found by object name, and events are handled until a condition holds. A dialog method notes
 * what it was asked through _record and then takes its answer from the front of a queue the test
 * filled; an empty queue answers as a cancelled or declined dialog would.
 */
#include "window_fixtures.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QElapsedTimer>
#include <QThread>

namespace tonvale::gui::testing {

// on_show runs before the entry is added, so a callback that looks at shown does not find the
// current dialog there yet; it gets the entry as its argument.
void ScriptedDialogs::_record(const QString& entry)
{
    if (on_show)
        on_show(entry);
    shown << entry;
}

void ScriptedDialogs::information(QWidget*, const QString& title, const QString& text)
{
    // The two-string arg() fills both places in one pass, so a percent sign and digit inside the
    // title are not taken for a place.
    _record(QStringLiteral("info|%1|%2").arg(title, text));
}

void ScriptedDialogs::warning(QWidget*, const QString& title, const QString& text)
{
    _record(QStringLiteral("warning|%1|%2").arg(title, text));
}

void ScriptedDialogs::error(QWidget*, const QString& title, const QString& text)
{
    _record(QStringLiteral("error|%1|%2").arg(title, text));
}

bool ScriptedDialogs::start_or_cancel(QWidget*, const QString& title, const QString& text)
{
    _record(QStringLiteral("start|%1|%2").arg(title, text));
    // Looked at only after _record, so a callback in on_show can still queue the answer for this
    // very dialog.
    if (yes_no.empty())
        return false;
    const bool answer = yes_no.front();
    yes_no.pop_front();
    return answer;
}

// Takes from the same yes_no queue as start_or_cancel, so a test queues its answers in the order
// the two kinds of dialog come up.
bool ScriptedDialogs::question(QWidget*, const QString& title, const QString& text)
{
    _record(QStringLiteral("question|%1|%2").arg(title, text));
    if (yes_no.empty())
        return false;
    const bool answer = yes_no.front();
    yes_no.pop_front();
    return answer;
}

bool ScriptedDialogs::run_ending(QWidget*, DialogKind kind, const QString& title, const QString& text,
                                 bool offer_folder)
{
    // Indexed by the value of DialogKind, so the order must match the enum, and a new kind needs
    // an entry here or the lookup runs past the end.
    const char* kinds[] = {"info", "warning", "error"};
    // An error that offers the folder is recorded as "error+folder|title|text", one that does not
    // as "error|title|text".
    _record(QStringLiteral("%1%2|%3|%4")
                .arg(QString::fromLatin1(kinds[static_cast<int>(kind)]), offer_folder ? QStringLiteral("+folder") : QString(),
                     title, text));
    // When no folder is offered the queue is left alone, and its next answer waits for a dialog
    // that does offer one.
    if (!offer_folder || open_folder_choices.empty())
        return false;
    const bool answer = open_folder_choices.front();
    open_folder_choices.pop_front();
    return answer;
}

// Opens nothing. The path goes to opened_folders, not to shown, and the test decides through
// folder_opens whether it counts as opened.
bool ScriptedDialogs::open_folder(const QString& path)
{
    opened_folders << path;
    return folder_opens;
}

QStringList ScriptedDialogs::open_files(QWidget*, const QString& title, const QString& directory, const QString&)
{
    // Stored before _record, so on_show can already read the folder this dialog starts in.
    last_directory = directory;
    _record(QStringLiteral("open_files|") + title);
    if (file_choices.empty())
        return {};
    // One entry is the full selection of one dialog, so several files chosen together make a
    // single list.
    QStringList choice = file_choices.front();
    file_choices.pop_front();
    return choice;
}

namespace {

// Copies the front entry before pop_front destroys it. With nothing queued it gives a null string,
// the sign of a cancelled dialog.
QString take(std::deque<QString>& choices)
{
    if (choices.empty())
        return {};
    QString choice = choices.front();
    choices.pop_front();
    return choice;
}

}  // namespace

// Shares path_choices with open_file and save_file, so paths are used up in the order the dialogs
// appear, whatever their kind.
QString ScriptedDialogs::existing_folder(QWidget*, const QString& title, const QString& directory)
{
    last_directory = directory;
    _record(QStringLiteral("folder|") + title);
    return take(path_choices);
}

QString ScriptedDialogs::open_file(QWidget*, const QString& title, const QString& directory, const QString&,
                                   const QString&)
{
    last_directory = directory;
    _record(QStringLiteral("open|") + title);
    return take(path_choices);
}

QString ScriptedDialogs::save_file(QWidget*, const QString& title, const QString& directory,
                                   const QString& proposed_name, const QString&, const QString&)
{
    last_directory = directory;
    // The entry holds the proposed name but not the folder, which a test reads from
    // last_directory.
    _record(QStringLiteral("save|%1|%2").arg(title, proposed_name));
    return take(path_choices);
}

namespace {

// Searches the whole tree below the window for both type and object name. A missing part is
// reported without ending the test and comes back null, so one run names all that are missing.
template <typename T>
T* find(const QWidget& window, const char* name)
{
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << "no part named " << name;
    return found;
}

}  // namespace

// Holds plain pointers that the window's own tree keeps alive, so they must not be used after the
// window is gone. Renaming an object in the window means changing its string here too.
WindowParts::WindowParts(const QWidget& window)
    : file_list(find<FileListPanel>(window, "file_list"))
    , settings_panel(find<SettingsPanel>(window, "settings_panel"))
    , option_silence_trimming(find<QCheckBox>(window, "option_silence_trimming"))
    , option_alac_conversion(find<QCheckBox>(window, "option_alac_conversion"))
    , option_cd_format(find<QCheckBox>(window, "option_cd_format"))
    , option_save_log(find<QCheckBox>(window, "option_save_log"))
    , option_loudness_tags(find<QCheckBox>(window, "option_loudness_tags"))
    , option_output_format(find<QComboBox>(window, "option_output_format"))
    , start_button(find<QPushButton>(window, "start_button"))
    , analyse_button(find<QPushButton>(window, "analyse_button"))
    , cancel_button(find<QPushButton>(window, "cancel_button"))
    , progress(find<QProgressBar>(window, "progress"))
    , log_tabs(find<QTabWidget>(window, "log_tabs"))
    , halves(find<QSplitter>(window, "halves"))
    , list_and_log(find<QSplitter>(window, "list_and_log"))
    , list_pages(find<QStackedWidget>(window, "list_pages"))
    , library_panel(find<LibraryPanel>(window, "library_panel"))
    , log_text(find<QPlainTextEdit>(window, "log_text"))
    , loudness_chart(find<LoudnessChart>(window, "loudness_chart"))
    , status_label(find<QLabel>(window, "status_label"))
    , log_timer(find<QTimer>(window, "log_timer"))
    , add_files_action(find<QAction>(window, "add_files_action"))
    , add_folder_action(find<QAction>(window, "add_folder_action"))
    , process_library_action(find<QAction>(window, "process_library_action"))
    , open_output_folder_action(find<QAction>(window, "open_output_folder_action"))
    , save_report_action(find<QAction>(window, "save_report_action"))
    , clear_action(find<QAction>(window, "clear_action"))
    , exit_action(find<QAction>(window, "exit_action"))
    , undo_action(find<QAction>(window, "undo_action"))
    , redo_action(find<QAction>(window, "redo_action"))
    , sort_by_name_action(find<QAction>(window, "sort_by_name_action"))
    , sort_by_track_action(find<QAction>(window, "sort_by_track_action"))
    , save_settings_action(find<QAction>(window, "save_settings_action"))
    , load_settings_action(find<QAction>(window, "load_settings_action"))
    , reset_action(find<QAction>(window, "reset_action"))
    , about_action(find<QAction>(window, "about_action"))
{
}

// Asks done before anything else, so a condition that already holds returns true without handling
// an event. The limit is checked only between passes, after done, so a condition met during the
// last pass still counts, and the wait can run slightly over.
bool process_events_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The pause keeps the loop from spinning at full load and gives worker threads time to get
        // on.
        QThread::msleep(5);
    }
    return true;
}

}  // namespace tonvale::gui::testing
