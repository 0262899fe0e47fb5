/*
 * Stands in for the program's dialogs and waits for conditions that depend on events. Each dialog
 * writes an entry of fields joined by "|" to shown, then takes its answer from the front of a
 * queue the test filled beforehand. An empty queue answers as a user who declines or cancels, so a
 * test that queues nothing does not hang on a dialog. Answers are used up in call order, and
 * dialogs of different kinds may share one queue.
 */
#include "window_fixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace tonvale::gui::testing {

// on_show runs before the entry is added, so a callback sees in shown only the dialogs that came
// earlier.
void ScriptedDialogs::_record(const QString& entry)
{
    if (on_show)
        on_show(entry);
    shown << entry;
}

void ScriptedDialogs::information(QWidget*, const QString& title, const QString& text)
{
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
    // The dialog is recorded even when no answer is queued; it then counts as cancelled.
    if (yes_no.empty())
        return false;
    const bool answer = yes_no.front();
    yes_no.pop_front();
    return answer;
}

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
    // Indexed by the number of kind, so the order must match DialogKind. With the folder offered,
    // index 2 gives an entry that starts with "error+folder|".
    const char* kinds[] = {"info", "warning", "error"};
    _record(QStringLiteral("%1%2|%3|%4")
                .arg(QString::fromLatin1(kinds[static_cast<int>(kind)]), offer_folder ? QStringLiteral("+folder") : QString(),
                     title, text));
    // An answer is taken only if the folder was offered; otherwise it stays queued for a later
    // dialog.
    if (!offer_folder || open_folder_choices.empty())
        return false;
    const bool answer = open_folder_choices.front();
    open_folder_choices.pop_front();
    return answer;
}

void ScriptedDialogs::open_folder(const QString& path)
{
    opened_folders << path;
}

QStringList ScriptedDialogs::open_files(QWidget*, const QString& title, const QString& directory, const QString&)
{
    // Set before the entry is recorded, so an on_show callback can already read it.
    last_directory = directory;
    _record(QStringLiteral("open_files|") + title);
    if (file_choices.empty())
        return {};
    // One queue entry is the whole list of files picked in one dialog.
    QStringList choice = file_choices.front();
    file_choices.pop_front();
    return choice;
}

namespace {

// Removes and returns the next path, or a null string if none is left. The folder, open and save
// dialogs draw on the same queue, so a test lists its paths in the order the dialogs appear.
QString take(std::deque<QString>& choices)
{
    if (choices.empty())
        return {};
    QString choice = choices.front();
    choices.pop_front();
    return choice;
}

}  // namespace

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
    // The proposed name is part of the entry, so tests can check what the user would be offered.
    _record(QStringLiteral("save|%1|%2").arg(title, proposed_name));
    return take(path_choices);
}

// Runs events until done() holds, and returns false once the limit has passed. The condition is
// tested first, so one that already holds gives true without running any event, even with a limit
// of 0.
bool process_events_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        // Handles events for up to about 20 ms and then sleeps, which leaves time to worker
        // threads. The clock is read between rounds, so the wait can outlast the limit by about a
        // round.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace tonvale::gui::testing
