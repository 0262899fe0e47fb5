/*
 * Moves settings between YAML files and the panel: once at start-up without dialogs, and twice on
 * the user's request through file dialogs. Both loads parse the file into a document, read that
 * document into panel settings and hand these to the panel, while saving takes the panel's values
 * back into text. Start-up problems go to the log, those of the user's own commands to an error
 * dialog. Load and save share one remembered folder.
 */
#include "settings_file_commands.h"

#include "base/program_location.h"
#include "dialogs.h"
#include "remembered.h"
#include "settings/panel_settings.h"
#include "settings_panel.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace tonvale::gui {

namespace {

const QString SETTINGS_FILTERS = QStringLiteral("YAML files (*.yaml);;All files (*)");

}  // namespace

// The panel is held by reference and must outlive this object. Both callbacks are called without a
// check, so neither may be empty.
SettingsFileCommands::SettingsFileCommands(SettingsPanel& panel, QWidget* dialog_parent,
                                           std::function<void(const QString&)> log,
                                           std::function<void(const QString&)> set_status)
    : _panel(panel), _dialog_parent(dialog_parent), _log(std::move(log)), _set_status(std::move(set_status))
{
}

void SettingsFileCommands::load_config()
{
    // The program folder's file first; an installed program has none, and
    // the user's own file stands in.
    QString path = QDir(program_directory()).filePath(QStringLiteral("tonvale.yaml"));
    // True only when the program folder has no file and the user's folder has one. With neither,
    // path still names the program folder's file and the existence check below ends the load. The
    // flag also picks the log's wording: the full path for the user's file, the bare name for the
    // other.
    const bool users = !QFileInfo::exists(path) && QFileInfo::exists(user_settings_file());
    if (users)
        path = user_settings_file();
    if (!QFileInfo::exists(path)) {
        config.reset();
        _log(QStringLiteral("No configuration file found - using default settings.\n"));
        return;
    }
    const SettingsDocument parsed = parse_settings_file(path);
    if (!parsed.error.isEmpty()) {
        config.reset();
        _log(QStringLiteral("Could not load config file: ") + parsed.error + QStringLiteral("\nUsing default settings.\n"));
        return;
    }
    config = parsed.document;
    _log(QStringLiteral("Configuration loaded from: ")
         + (users ? QDir::toNativeSeparators(path) : QFileInfo(path).fileName()) + QStringLiteral("\n"));
    // An empty document still counts as loaded: it stays in config and is logged, but the panel
    // keeps its values.
    if (settings_document_is_empty(parsed.document))
        return;
    const PanelSettingsRead read = read_panel_settings(parsed.document, _panel.settings());
    _panel.set_settings(read.settings);
    if (!read.error.isEmpty()) {
        config.reset();
        _log(QStringLiteral("Could not load config file: ") + read.error + QStringLiteral("\nUsing default settings.\n"));
    }
}

void SettingsFileCommands::load_config_from_file()
{
    const QString path = dialogs().open_file(_dialog_parent, QStringLiteral("Load Settings File"),
                                             remembered_folder(QStringLiteral("settings"), user_config_directory()),
                                             SETTINGS_FILTERS, QStringLiteral("yaml"));
    // An empty path ends the command before the remembered folder, config or panel is touched.
    if (path.isEmpty())
        return;
    // Kept before parsing, so after a file that cannot be read the next dialog still opens in its
    // folder.
    remember_folder(QStringLiteral("settings"), path);
    const SettingsDocument parsed = parse_settings_file(path);
    const QString title = QStringLiteral("Load Error");
    if (!parsed.error.isEmpty()) {
        dialogs().error(_dialog_parent, title,
                        (parsed.yaml_error ? QStringLiteral("Invalid YAML format:\n")
                                           : QStringLiteral("Could not load settings:\n"))
                            + parsed.error);
        return;
    }
    config = parsed.document;
    // Unlike at start-up, an empty file is an error here, as the user picked it expecting
    // settings.
    if (settings_document_is_empty(parsed.document)) {
        dialogs().error(_dialog_parent, title, QStringLiteral("Invalid or empty YAML file"));
        return;
    }
    const PanelSettingsRead read = read_panel_settings(parsed.document, _panel.settings());
    _panel.set_settings(read.settings);
    if (!read.error.isEmpty()) {
        dialogs().error(_dialog_parent, title, QStringLiteral("Could not load settings:\n") + read.error);
        return;
    }
    const QString name = QFileInfo(path).fileName();
    _log(QStringLiteral("Settings loaded from: ") + name + QStringLiteral("\n"));
    _set_status(QStringLiteral("Settings loaded: ") + name);
}

void SettingsFileCommands::save_settings_to_file()
{
    // Proposed in the user's own folder: an installed program's folder is
    // not theirs to write.
    QDir().mkpath(user_config_directory());
    // The folder made above is the fallback when no folder is remembered or the remembered one is
    // gone.
    const QString path = dialogs().save_file(_dialog_parent, QStringLiteral("Save Settings File"),
                                             remembered_folder(QStringLiteral("settings"), user_config_directory()),
                                             QStringLiteral("tonvale.yaml"), SETTINGS_FILTERS, QStringLiteral("yaml"));
    if (path.isEmpty())
        return;
    remember_folder(QStringLiteral("settings"), path);
    // Converted to UTF-8 first, so that text.size() below counts bytes, as write() does.
    const QByteArray text = format_settings_file(_panel.settings(), QDateTime::currentDateTime()).toUtf8();
    // Written aside and renamed into place, so a failed save leaves the old
    // file as it was.
    QSaveFile file(path);
    // The chain stops at the first failure, so a short write never reaches commit(), and the
    // uncommitted data is dropped with the QSaveFile.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        dialogs().error(_dialog_parent, QStringLiteral("Save Error"),
                        QStringLiteral("Could not save settings:\n") + file.errorString());
        return;
    }
    const QString name = QFileInfo(path).fileName();
    _log(QStringLiteral("Settings saved to: ") + name + QStringLiteral("\n"));
    _log(QStringLiteral("Full path: ") + path + QStringLiteral("\n"));
    _set_status(QStringLiteral("Settings saved: ") + name);
}

}  // namespace tonvale::gui
