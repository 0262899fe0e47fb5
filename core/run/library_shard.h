#pragma once

#include "run/library_albums.h"

#include <QString>

#include <optional>

namespace tonvale {

// One of `count` shares of a library, numbered from 1: the albums whose
// stable key (the album's path relative to the library's root, hashed)
// falls in it. Every machine and every run splits the same tree the same
// way, whatever order its folders are listed in.
struct LibraryShard {
    int index = 1;
    int count = 1;
};

// "3/8" read as shard 3 of 8; nothing, with why in `error`, for anything
// else (0/4, 5/4, "x", "3/0").
std::optional<LibraryShard> parse_library_shard(const QString& text, QString* error);

// The shard, from 1 to `count`, that the album or folder of path `name`
// (relative to the root, '/' between folders) belongs to.
int shard_of(const QString& name, int count);

// `scan` with only the albums of `shard`, and only the folders it could not
// read whose paths fall in it (each is told by one shard, not by all).
LibraryScan shard_of_scan(const LibraryScan& scan, const QString& root, const LibraryShard& shard);

}  // namespace tonvale
