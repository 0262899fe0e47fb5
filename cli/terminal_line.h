#pragma once

#include <QString>

namespace tonvale {

// Whether standard error is a terminal, where a progress line may show.
bool standard_error_is_terminal();

// The progress line on standard error: written from the line's start and
// cut to the terminal's width, so that clearing it takes it all away.
void write_progress_line(const QString& text);
void clear_progress_line();

}  // namespace tonvale
