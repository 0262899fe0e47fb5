#pragma once

#include <QString>

#include <filesystem>

namespace tonvale {

// A path for the standard file-system calls: wide on Windows, the file
// system's own encoding elsewhere.
std::filesystem::path native_path(const QString& path);

// Moves `from` to `to` in one step, replacing a file already at `to`: a
// reader never sees a half-written `to`. Both must be on one file system.
// Returns an error text, empty on success.
QString replace_file(const QString& from, const QString& to);

}  // namespace tonvale
