/*
 * Cuts a library scan down to one shard by hashing paths. parse_library_shard turns the option's
 * text into an index and count, and shard_of_scan keeps what shard_of assigns to that index.
 * Albums are hashed by name as it stands, folders and duplicates by their path relative to the
 * root.
 */
#include "run/library_shard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QtEndian>

namespace tonvale {

std::optional<LibraryShard> parse_library_shard(const QString& text, QString* error)
{
    const QStringList parts = text.split(QLatin1Char('/'));
    bool index_ok = false;
    bool count_ok = false;
    const int index = parts.size() == 2 ? parts[0].toInt(&index_ok) : 0;
    const int count = parts.size() == 2 ? parts[1].toInt(&count_ok) : 0;
    // Without exactly two parts both flags stay false, so "3" and "1/2/3" are refused here too.
    if (!index_ok || !count_ok || count < 1 || index < 1 || index > count) {
        *error = QStringLiteral("--shard takes K/N with 1 <= K <= N (such as 3/8), not ") + text;
        return std::nullopt;
    }
    return LibraryShard{index, count};
}

int shard_of(const QString& name, int count)
{
    // A digest, not qHash: the same key on every machine and in every run.
    const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256);
    const quint64 key = qFromBigEndian<quint64>(digest.constData());
    // The remainder runs from 0 and shards from 1: a key of 17 with 8 shards leaves 1, shard 2. A
    // count below 1 is taken as 1, which avoids dividing by zero.
    return static_cast<int>(key % static_cast<quint64>(std::max(count, 1))) + 1;
}

LibraryScan shard_of_scan(const LibraryScan& scan, const QString& root, const LibraryShard& shard)
{
    LibraryScan taken;
    for (const LibraryAlbum& album : scan.albums)
        if (shard_of(album.name, shard.count) == shard.index)
            taken.albums.push_back(album);
    const QDir base(root);
    auto in_shard = [&](const QString& folder) { return shard_of(base.relativeFilePath(folder), shard.count) == shard.index; };
    for (const QString& folder : scan.unreadable_folders)
        if (in_shard(folder))
            taken.unreadable_folders << folder;
    for (const QString& folder : scan.undecodable_folders)
        if (in_shard(folder))
            taken.undecodable_folders << folder;
    for (const DuplicateFile& duplicate : scan.duplicates)
        if (in_shard(duplicate.path))
            taken.duplicates.push_back(duplicate);
    return taken;
}

}  // namespace tonvale
