#pragma once

#include "run/album_run.h"

#include <QString>
#include <QStringList>

class QWidget;

namespace tonvale::gui {

// Every dialog the window shows goes through here, so that tests can answer
// them. Filters are Qt filter lists: "YAML files (*.yaml);;All files (*)".
class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text);
    virtual void warning(QWidget* parent, const QString& title, const QString& text);
    virtual void error(QWidget* parent, const QString& title, const QString& text);
    // True for Yes; No is the default.
    virtual bool question(QWidget* parent, const QString& title, const QString& text);
    // True for Start, the default; false for Cancel.
    virtual bool start_or_cancel(QWidget* parent, const QString& title, const QString& text);
    // The closing dialog of a run, with an "Open Output Folder" button
    // beside OK when `offer_folder`; true when that button was pressed.
    virtual bool run_ending(QWidget* parent, DialogKind kind, const QString& title, const QString& text,
                            bool offer_folder);
    // Shows a folder in the desktop's file manager.
    // False when no program took it.
    virtual bool open_folder(const QString& path);

    // Empty when cancelled. `directory`: where the dialog opens.
    virtual QStringList open_files(QWidget* parent, const QString& title, const QString& directory,
                                   const QString& filters);
    virtual QString existing_folder(QWidget* parent, const QString& title, const QString& directory);
    virtual QString open_file(QWidget* parent, const QString& title, const QString& directory,
                              const QString& filters, const QString& default_suffix);
    virtual QString save_file(QWidget* parent, const QString& title, const QString& directory,
                              const QString& proposed_name, const QString& filters, const QString& default_suffix);
};

// The dialogs in use; Qt's own unless a test put others in place.
Dialogs& dialogs();

// Puts `replacement` in place for as long as the object lives.
class ScopedDialogs {
public:
    explicit ScopedDialogs(Dialogs& replacement);
    ~ScopedDialogs();
    ScopedDialogs(const ScopedDialogs&) = delete;
    ScopedDialogs& operator=(const ScopedDialogs&) = delete;

private:
    Dialogs* _previous;
};

}  // namespace tonvale::gui
