#pragma once

#include <QString>

namespace tonvale {

// printf-style conversion ("%6.1f", "%+7.1f", ...): fixed point, correctly
// rounded by the C library. The printed figures of every report go through here.
QString cformat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The shortest decimal text that reads back as the same double, with ".0"
// on whole values: -0.5, 1.0, -50.0. Very large or very small magnitudes
// switch to exponent form (1e-05, 1e+16).
QString shortest_number(double value);

}  // namespace tonvale
