#pragma once

#include "dialogs.h"
#include "file_list_panel.h"
#include "library_panel.h"
#include "loudness_chart.h"
#include "settings_panel.h"
#include "tonvale_gui.h"

#include <QComboBox>
#include <QStackedWidget>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <memory>
#include <functional>

namespace tonvale::gui::testing {

// Answers the window's dialogs from a script and keeps what was shown:
// "info|Title|Text", "warning|...", "error|...", "question|...", and
// "open_files|Title", "folder|Title", "open|Title", "save|Title|name". A
// run's ending is recorded like the dialog of its kind, with "+folder" after
// the kind when it offers the output folder.
class ScriptedDialogs : public Dialogs {
public:
    void information(QWidget*, const QString& title, const QString& text) override;
    void warning(QWidget*, const QString& title, const QString& text) override;
    void error(QWidget*, const QString& title, const QString& text) override;
    bool question(QWidget*, const QString& title, const QString& text) override;
    // Takes its answer from `yes_no` too: yes is Start.
    bool start_or_cancel(QWidget*, const QString& title, const QString& text) override;
    bool run_ending(QWidget*, DialogKind kind, const QString& title, const QString& text, bool offer_folder) override;
    bool open_folder(const QString& path) override;
    QStringList open_files(QWidget*, const QString& title, const QString& directory, const QString& filters) override;
    QString existing_folder(QWidget*, const QString& title, const QString& directory) override;
    QString open_file(QWidget*, const QString& title, const QString& directory, const QString& filters,
                      const QString& default_suffix) override;
    QString save_file(QWidget*, const QString& title, const QString& directory, const QString& proposed_name,
                      const QString& filters, const QString& default_suffix) override;

    // Answers, taken in order; an empty script answers No / cancels.
    std::deque<bool> yes_no;
    std::deque<QStringList> file_choices;
    std::deque<QString> path_choices;
    // Whether an ending's "Open Output Folder" is pressed (no, when empty).
    std::deque<bool> open_folder_choices;
    // The folders the window asked the desktop to show, and whether a file
    // manager shows them.
    QStringList opened_folders;
    bool folder_opens = true;
    // The folder the last file dialog opened in.
    QString last_directory;
    // Called whenever a dialog is shown, before it is recorded.
    std::function<void(const QString& shown)> on_show;

    QStringList shown;

private:
    void _record(const QString& entry);
    ScopedDialogs _scope{*this};
};

// The window's parts, found as a test or an accessibility tool finds them:
// by their object names.
struct WindowParts {
    explicit WindowParts(const QWidget& window);

    FileListPanel* file_list;
    SettingsPanel* settings_panel;
    QCheckBox* option_silence_trimming;
    QCheckBox* option_alac_conversion;
    QCheckBox* option_cd_format;
    QCheckBox* option_save_log;
    QCheckBox* option_loudness_tags;
    QComboBox* option_output_format;
    QPushButton* start_button;
    QPushButton* analyse_button;
    QPushButton* cancel_button;
    QProgressBar* progress;
    QTabWidget* log_tabs;
    QSplitter* halves;
    QSplitter* list_and_log;
    QStackedWidget* list_pages;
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
};
inline WindowParts ui(const QWidget& window)
{
    return WindowParts(window);
}
inline WindowParts ui(const std::unique_ptr<TonvaleGUI>& window)
{
    return WindowParts(*window);
}

// Runs the event loop until `done` holds or the time is up; returns `done()`.
bool process_events_until(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace tonvale::gui::testing
