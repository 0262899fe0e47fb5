/*
 * Puts a transient progress text on standard error and erases it with a carriage return and an
 * erase-to-end-of-line sequence. Both steps flush, so the change shows at once.
 */
#include "terminal_line.h"

#include "base/display_width.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tonvale {

bool standard_error_is_terminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

void write_progress_line(const QString& text)
{
    // One row of the terminal, or the clearing would leave the rest behind.
    int columns = 80;
#ifndef _WIN32
    winsize size{};
    if (::ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        columns = size.ws_col;
#endif
    // The last column stays free, 79 of 80, to keep the cursor off the next row.
    const QByteArray bytes = truncate_filename_display(text, columns - 1).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void clear_progress_line()
{
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

}  // namespace tonvale
