#include "run/input_list.h"

#include <QDir>
#include <QFileInfo>

namespace tonvale {

bool is_accepted_audio_file(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("wav") || suffix == QLatin1String("flac") || suffix == QLatin1String("m4a");
}

QStringList collect_folder_audio_files(const QString& folder)
{
    const QDir dir(folder);
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    QStringList paths;
    for (const char* extension : {".wav", ".flac", ".m4a"}) {
        for (const QString& name : names)
            if (name.endsWith(QLatin1String(extension), Qt::CaseInsensitive))
                paths << dir.filePath(name);
    }
    return paths;
}

}  // namespace tonvale
