#include "base/file_operations.h"

#include <QFile>

#include <filesystem>
#include <system_error>

namespace tonvale {

std::filesystem::path native_path(const QString& path)
{
#ifdef _WIN32
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

QString replace_file(const QString& from, const QString& to)
{
    std::error_code error;
    std::filesystem::rename(native_path(from), native_path(to), error);
    return error ? QString::fromStdString(error.message()) : QString();
}

}  // namespace tonvale
