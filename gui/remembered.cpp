/*
 * Both folder functions go through window.ini under one key, "folders/" plus the dialog's name, so
 * a folder kept by one is found by the other; each call opens the store anew.
 */
#include "remembered.h"

#include "base/program_location.h"

#include <QDir>
#include <QFileInfo>

namespace tonvale::gui {

std::unique_ptr<QSettings> remembered_settings()
{
    return std::make_unique<QSettings>(QDir(user_config_directory()).filePath(QStringLiteral("window.ini")),
                                       QSettings::IniFormat);
}

QString remembered_folder(const QString& dialog, const QString& fallback)
{
    const QString folder = remembered_settings()->value(QStringLiteral("folders/") + dialog).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : fallback;
}

void remember_folder(const QString& dialog, const QString& chosen, bool chosen_is_folder)
{
    if (chosen.isEmpty())
        return;
    // A file /a/b.yaml is kept as /a.
    const QString folder = chosen_is_folder ? chosen : QFileInfo(chosen).absolutePath();
    remembered_settings()->setValue(QStringLiteral("folders/") + dialog, folder);
}

}  // namespace tonvale::gui
