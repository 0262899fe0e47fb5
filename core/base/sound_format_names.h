#pragma once

#include <QString>

namespace tonvale {

// The short names under which printed lines show libsndfile's codes
// ("WAV", "WAVEX", "PCM_16", "FLOAT", ...); libsndfile itself only offers
// long descriptions. Both take a whole format word (container | subtype) or
// a bare code. An unknown code is shown in hexadecimal.
QString sound_format_name(int format);
QString sound_subtype_name(int format);

}  // namespace tonvale
