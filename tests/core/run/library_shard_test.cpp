#include "run/library_shard.h"

#include <gtest/gtest.h>

#include <QDir>

#include <map>

using namespace tonvale;

// The split is a property of the names alone: these values hold on every
// machine and in every run (a hash seeded per process would move them).
TEST(LibraryShard, EveryAlbumFallsInOneShardTheSameEverywhere)
{
    const struct {
        const char* name;
        int count;
        int shard;
    } pinned[] = {
        {"Artist/Album", 8, 4},
        {"Ensemble/Live at the Harbour", 8, 4},
        {"曲/夜明け", 3, 1},
        {".", 4, 3},
    };
    for (const auto& c : pinned)
        EXPECT_EQ(shard_of(QString::fromUtf8(c.name), c.count), c.shard) << c.name;

    // A thousand albums spread over eight shards, none empty, none holding
    // twice its share.
    std::map<int, int> sizes;
    for (int n = 0; n < 1000; ++n) {
        const int shard = shard_of(QStringLiteral("Artist %1/Album %2").arg(n % 37).arg(n), 8);
        ASSERT_GE(shard, 1);
        ASSERT_LE(shard, 8);
        ++sizes[shard];
    }
    EXPECT_EQ(sizes.size(), 8u);
    for (const auto& [shard, size] : sizes)
        EXPECT_LT(size, 250) << shard;
}

// Only the shard's albums and unreadable folders are taken.
TEST(LibraryShard, AScanKeepsItsShardsAlbumsOnly)
{
    LibraryScan scan;
    for (int n = 0; n < 20; ++n)
        scan.albums.push_back({QStringLiteral("/music/A%1").arg(n), QStringLiteral("A%1").arg(n), {}});
    scan.unreadable_folders = {QStringLiteral("/music/Locked1"), QStringLiteral("/music/Locked2"), QStringLiteral("/music/Locked3")};
    int albums = 0;
    int unreadable = 0;
    for (int k = 1; k <= 3; ++k) {
        const LibraryScan part = shard_of_scan(scan, QStringLiteral("/music"), {k, 3});
        for (const LibraryAlbum& album : part.albums)
            EXPECT_EQ(shard_of(album.name, 3), k);
        albums += static_cast<int>(part.albums.size());
        unreadable += static_cast<int>(part.unreadable_folders.size());
    }
    EXPECT_EQ(albums, 20);
    EXPECT_EQ(unreadable, 3);
}
