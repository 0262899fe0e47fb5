#include "base/program_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <mutex>

namespace tonvale {

namespace {

std::mutex g_mutex;
QString g_override;

}  // namespace

QString program_directory()
{
    {
        std::lock_guard lock(g_mutex);
        if (!g_override.isEmpty())
            return g_override;
    }
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
#ifdef Q_OS_LINUX
    // Without an application object Qt cannot tell; the kernel can.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
#else
    return QString();
#endif
}

void set_program_directory_override(const QString& directory)
{
    std::lock_guard lock(g_mutex);
    g_override = directory;
}

QString user_config_directory()
{
    // The same folder for the window and the command line, whatever each
    // program is called.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("tonvale"));
}

QString user_settings_file()
{
    return QDir(user_config_directory()).filePath(QStringLiteral("tonvale.yaml"));
}

}  // namespace tonvale
