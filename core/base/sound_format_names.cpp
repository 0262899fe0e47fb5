/*
 * Turns libsndfile format words into short names through two constant tables. Each public function
 * masks out its part of the word, container or subtype, and one shared lookup searches the
 * matching table, falling back to hexadecimal.
 */
#include "base/sound_format_names.h"

#include <sndfile.h>

#include <array>
#include <utility>

namespace tonvale {

namespace {

// The array's size and type are deduced from the entries, so a new format needs only its pair,
// with a code from libsndfile's enum and a Latin-1 name.
constexpr std::array CONTAINER_NAMES{
    std::pair{SF_FORMAT_WAV, "WAV"},     std::pair{SF_FORMAT_AIFF, "AIFF"},   std::pair{SF_FORMAT_AU, "AU"},
    std::pair{SF_FORMAT_RAW, "RAW"},     std::pair{SF_FORMAT_PAF, "PAF"},     std::pair{SF_FORMAT_SVX, "SVX"},
    std::pair{SF_FORMAT_NIST, "NIST"},   std::pair{SF_FORMAT_VOC, "VOC"},     std::pair{SF_FORMAT_IRCAM, "IRCAM"},
    std::pair{SF_FORMAT_W64, "W64"},     std::pair{SF_FORMAT_MAT4, "MAT4"},   std::pair{SF_FORMAT_MAT5, "MAT5"},
    std::pair{SF_FORMAT_PVF, "PVF"},     std::pair{SF_FORMAT_XI, "XI"},       std::pair{SF_FORMAT_HTK, "HTK"},
    std::pair{SF_FORMAT_SDS, "SDS"},     std::pair{SF_FORMAT_AVR, "AVR"},     std::pair{SF_FORMAT_WAVEX, "WAVEX"},
    std::pair{SF_FORMAT_SD2, "SD2"},     std::pair{SF_FORMAT_FLAC, "FLAC"},   std::pair{SF_FORMAT_CAF, "CAF"},
    std::pair{SF_FORMAT_WVE, "WVE"},     std::pair{SF_FORMAT_OGG, "OGG"},     std::pair{SF_FORMAT_MPC2K, "MPC2K"},
    std::pair{SF_FORMAT_RF64, "RF64"},   std::pair{SF_FORMAT_MPEG, "MP3"},
};

constexpr std::array SUBTYPE_NAMES{
    std::pair{SF_FORMAT_PCM_S8, "PCM_S8"},         std::pair{SF_FORMAT_PCM_16, "PCM_16"},
    std::pair{SF_FORMAT_PCM_24, "PCM_24"},         std::pair{SF_FORMAT_PCM_32, "PCM_32"},
    std::pair{SF_FORMAT_PCM_U8, "PCM_U8"},         std::pair{SF_FORMAT_FLOAT, "FLOAT"},
    std::pair{SF_FORMAT_DOUBLE, "DOUBLE"},         std::pair{SF_FORMAT_ULAW, "ULAW"},
    std::pair{SF_FORMAT_ALAW, "ALAW"},             std::pair{SF_FORMAT_IMA_ADPCM, "IMA_ADPCM"},
    std::pair{SF_FORMAT_MS_ADPCM, "MS_ADPCM"},     std::pair{SF_FORMAT_GSM610, "GSM610"},
    std::pair{SF_FORMAT_VOX_ADPCM, "VOX_ADPCM"},   std::pair{SF_FORMAT_NMS_ADPCM_16, "NMS_ADPCM_16"},
    std::pair{SF_FORMAT_NMS_ADPCM_24, "NMS_ADPCM_24"}, std::pair{SF_FORMAT_NMS_ADPCM_32, "NMS_ADPCM_32"},
    std::pair{SF_FORMAT_G721_32, "G721_32"},       std::pair{SF_FORMAT_G723_24, "G723_24"},
    std::pair{SF_FORMAT_G723_40, "G723_40"},       std::pair{SF_FORMAT_DWVW_12, "DWVW_12"},
    std::pair{SF_FORMAT_DWVW_16, "DWVW_16"},       std::pair{SF_FORMAT_DWVW_24, "DWVW_24"},
    std::pair{SF_FORMAT_DWVW_N, "DWVW_N"},         std::pair{SF_FORMAT_DPCM_8, "DPCM_8"},
    std::pair{SF_FORMAT_DPCM_16, "DPCM_16"},       std::pair{SF_FORMAT_VORBIS, "VORBIS"},
    std::pair{SF_FORMAT_OPUS, "OPUS"},             std::pair{SF_FORMAT_ALAC_16, "ALAC_16"},
    std::pair{SF_FORMAT_ALAC_20, "ALAC_20"},       std::pair{SF_FORMAT_ALAC_24, "ALAC_24"},
    std::pair{SF_FORMAT_ALAC_32, "ALAC_32"},       std::pair{SF_FORMAT_MPEG_LAYER_I, "MPEG_LAYER_I"},
    std::pair{SF_FORMAT_MPEG_LAYER_II, "MPEG_LAYER_II"}, std::pair{SF_FORMAT_MPEG_LAYER_III, "MPEG_LAYER_III"},
};

// A template because the two tables differ in length and so in type.
template <typename Table>
QString name_in(const Table& table, int code)
{
    for (const auto& [value, name] : table)
        if (value == code)
            return QString::fromLatin1(name);
    // No padding is added: an unlisted code of 255 gives "0xff".
    return QStringLiteral("0x%1").arg(code, 0, 16);
}

}  // namespace

QString sound_format_name(int format)
{
    // For SF_FORMAT_WAV | SF_FORMAT_PCM_16, which is 0x010002, the mask leaves 0x010000, found as
    // "WAV". Endianness bits lie outside both masks and never spoil a match.
    return name_in(CONTAINER_NAMES, format & SF_FORMAT_TYPEMASK);
}

QString sound_subtype_name(int format)
{
    // The same word, 0x010002, leaves 0x0002 here, found as "PCM_16". A bare container code leaves
    // 0, which no entry has, and so gives "0x0".
    return name_in(SUBTYPE_NAMES, format & SF_FORMAT_SUBMASK);
}

}  // namespace tonvale
