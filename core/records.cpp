/*
 * Finds an entry by the bare file name of its path: the first match wins, and null means none
 * matched.
 */
#include "records.h"

#include <QFileInfo>

namespace tonvale {

const std::pair<QString, QString>* find_original_entry(const OriginalFilenames& original_filenames,
                                                       const QString& file_name)
{
    for (const auto& entry : original_filenames)
        if (QFileInfo(entry.first).fileName() == file_name)
            return &entry;
    return nullptr;
}

}  // namespace tonvale
