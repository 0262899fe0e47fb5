/*
 * Looks up which input a processed file came from, by linear search through the pairs in insertion
 * order.
 */
#include "base/records.h"

#include <QFileInfo>

namespace tonvale {

// The pointer refers into the caller's vector and holds only until that changes; null means no
// match.
const std::pair<QString, QString>* find_original_entry(const OriginalFilenames& original_filenames,
                                                       const QString& file_path, const QString& file_name)
{
    if (!file_path.isEmpty())
        for (const auto& entry : original_filenames)
            if (entry.first == file_path)
                return &entry;
    for (const auto& entry : original_filenames)
        if (QFileInfo(entry.first).fileName() == file_name)
            return &entry;
    return nullptr;
}

QString input_name_of(const OriginalFilenames& original_filenames, const QString& file_path)
{
    // Only the whole path counts here; an unlisted file gets its own base name.
    for (const auto& entry : original_filenames)
        if (entry.first == file_path)
            return entry.second;
    return QFileInfo(file_path).fileName();
}

}  // namespace tonvale
