#pragma once

#include "base/constants.h"

#include <QString>

namespace tonvale {

// Console columns a text takes: 2 for East Asian Wide and Fullwidth
// characters, `ambiguous_width` for Ambiguous ones, 1 for everything else.
int get_display_width(const QString& text, int ambiguous_width = DEFAULT_AMBIGUOUS_WIDTH);

// Cuts a text to at most `max_width` columns, ending a cut text in "...".
QString truncate_filename_display(const QString& filename, int max_width = 35,
                                  int ambiguous_width = DEFAULT_AMBIGUOUS_WIDTH);

// Pads a text with spaces on the right up to `columns` console columns
// (nothing is added when it is already that wide).
QString pad_to_display_width(const QString& text, int columns,
                             int ambiguous_width = DEFAULT_AMBIGUOUS_WIDTH);

// Orders texts by Unicode code point (UTF-16 order differs above U+D7FF).
bool code_point_less(const QString& a, const QString& b);

}  // namespace tonvale
