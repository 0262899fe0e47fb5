#pragma once

#include <QString>

namespace tonvale {

// Moves `from` to `to` in one step, replacing a file already at `to`: a
// reader never sees a half-written `to`. Both must be on one file system.
// Returns an error text, empty on success.
QString replace_file(const QString& from, const QString& to);

}  // namespace tonvale
