/*
 * Formats numbers with a point as the decimal separator, whatever locale the user has. cformat
 * prints through the C library under a "C" locale kept for the life of the process, while
 * shortest_number relies on std::to_chars, which ignores locales. Neither touches the process-wide
 * locale.
 */
#include "base/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <clocale>
#include <cstdio>
#ifndef _WIN32
#include <locale.h>
#endif
#include <vector>

namespace tonvale {

namespace {

// The application object adopts the user's locale, whose decimal separator
// may be a comma; printed figures always use a point.
#ifdef _WIN32
_locale_t c_locale()
{
    static const _locale_t locale = _create_locale(LC_ALL, "C");
    return locale;
}

int c_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
{
    return _vsnprintf_l(buffer, size, format, c_locale(), args);
}
#else
int c_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
{
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // uselocale switches the calling thread alone; without the switch back below, its later output
    // would stay in "C".
    const locale_t previous = uselocale(c_locale);
    const int written = std::vsnprintf(buffer, size, format, args);
    uselocale(previous);
    return written;
}
#endif

}  // namespace

QString cformat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // real pass.
    va_list copy;
    va_copy(copy, args);
    const int needed = c_vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        return QString();
    }
    // The measured length leaves out the terminating null: "%6.1f" of 1.5 needs 6 characters, so
    // the buffer holds 7.
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    c_vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    return QString::fromUtf8(buffer.data(), needed);
}

QString shortest_number(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");

    char buffer[64];
    const double magnitude = std::fabs(value);
    // Fixed notation for the range people read as plain numbers; exponent
    // form outside it keeps the text short.
    const bool fixed = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
    // With no precision given, to_chars writes the fewest digits that read back as the same
    // double. It adds no terminating null, so the length comes from result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      fixed ? std::chars_format::fixed
                                            : std::chars_format::scientific);
    QString text = QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
    // 1.0 comes out as "1" and becomes "1.0"; 1e16 is already in exponent form, "1e+16", and
    // stays.
    if (fixed && !text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

}  // namespace tonvale
