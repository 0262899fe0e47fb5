/*
 * Shows the program's message boxes and file choosers through Qt, behind one replaceable object.
 * Callers get that object from dialogs(), which hands out whatever `current` points to: the
 * Qt-backed default, or the replacement set by a living ScopedDialogs. The boxes and choosers are
 * modal, so a call returns only once the user has answered.
 */
#include "dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace tonvale::gui {

namespace {

Dialogs qt_dialogs;
// Never null: it starts at the default and is later set only from a reference or from a value it
// held before. It owns nothing.
Dialogs* current = &qt_dialogs;

// Runs a prepared dialog; an empty string means the user cancelled.
QString chosen_file(QFileDialog& dialog)
{
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

}  // namespace

void Dialogs::information(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::information(parent, title, text);
}

void Dialogs::warning(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::warning(parent, title, text);
}

void Dialogs::error(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::critical(parent, title, text);
}

bool Dialogs::question(QWidget* parent, const QString& title, const QString& text)
{
    // No is the default button, so a hasty Enter declines.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
           == QMessageBox::Yes;
}

bool Dialogs::start_or_cancel(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    QPushButton* start = box.addButton(QStringLiteral("Start"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(start);
    box.exec();
    // The button is compared by pointer, as a button added with its own text has no standard code
    // to test for. Cancel and Escape both give false.
    return box.clickedButton() == start;
}

bool Dialogs::run_ending(QWidget* parent, DialogKind kind, const QString& title, const QString& text,
                         bool offer_folder)
{
    const QMessageBox::Icon icon = kind == DialogKind::Info      ? QMessageBox::Information
                                   : kind == DialogKind::Warning ? QMessageBox::Warning
                                                                 : QMessageBox::Critical;
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    QPushButton* folder = offer_folder ? box.addButton(QStringLiteral("Open Output Folder"), QMessageBox::ActionRole)
                                       : nullptr;
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    // Without the null test, a box closed with no button clicked would compare null with a null
    // `folder` and give true.
    return folder && box.clickedButton() == folder;
}

bool Dialogs::open_folder(const QString& path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QStringList Dialogs::open_files(QWidget* parent, const QString& title, const QString& directory,
                                const QString& filters)
{
    return QFileDialog::getOpenFileNames(parent, title, directory, filters);
}

QString Dialogs::existing_folder(QWidget* parent, const QString& title, const QString& directory)
{
    return QFileDialog::getExistingDirectory(parent, title, directory);
}

QString Dialogs::open_file(QWidget* parent, const QString& title, const QString& directory, const QString& filters,
                           const QString& default_suffix)
{
    QFileDialog dialog(parent, title, directory, filters);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Completes a name typed without an extension: "take" with suffix "txt" becomes "take.txt".
    dialog.setDefaultSuffix(default_suffix);
    return chosen_file(dialog);
}

QString Dialogs::save_file(QWidget* parent, const QString& title, const QString& directory,
                           const QString& proposed_name, const QString& filters, const QString& default_suffix)
{
    QFileDialog dialog(parent, title, directory, filters);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Lets the user name a file that does not exist yet.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(default_suffix);
    dialog.selectFile(proposed_name);
    return chosen_file(dialog);
}

Dialogs& dialogs()
{
    return *current;
}

// Keeps only the address of `replacement`, which must outlive this object.
ScopedDialogs::ScopedDialogs(Dialogs& replacement) : _previous(current)
{
    current = &replacement;
}

// Nested scopes must end in reverse order: if the outer ended first, the inner would then put the
// outer's replacement back.
ScopedDialogs::~ScopedDialogs()
{
    current = _previous;
}

}  // namespace tonvale::gui
