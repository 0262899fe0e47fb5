#pragma once

#include <QFont>

namespace tonvale {

// The log pane's font: the log's tables keep their columns only where every
// character advances by the same width. The desktop's fixed-width font is
// taken when it is one; a CJK font set up as "monospace" (as CJK desktops
// do) draws its Latin letters at one width but is no fixed-pitch font, and
// then the first fixed-pitch family of the system serves in its place.
QFont log_pane_font();

// Whether `font`, as the system matches it, is fixed-pitch and advances
// every printable ASCII character by one width.
bool keeps_columns(const QFont& font);

}  // namespace tonvale
