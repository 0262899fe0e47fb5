/*
 * Settles which container a unified file gets and whether FLAC can carry its speakers. The chosen
 * format and the input's name together decide between FLAC and WAV. Separately, a channel map is
 * brought to common speaker names and compared with the layout for its channel count. No state is
 * kept and no file is opened.
 */
#include "base/output_format.h"

#include <sndfile.h>

#include <algorithm>

namespace tonvale {

QString output_format_name(OutputFormat format)
{
    switch (format) {
    case OutputFormat::Flac:
        return QStringLiteral("flac");
    case OutputFormat::Same:
        return QStringLiteral("same");
    case OutputFormat::Wav:
        break;
    }
    return QStringLiteral("wav");
}

std::optional<OutputFormat> parse_output_format(const QString& name)
{
    // Matching against output_format_name keeps the words in one place: "FLAC" gives Flac, while
    // "wav " with its trailing space gives nothing.
    for (const OutputFormat format : {OutputFormat::Wav, OutputFormat::Flac, OutputFormat::Same})
        if (name.compare(output_format_name(format), Qt::CaseInsensitive) == 0)
            return format;
    return std::nullopt;
}

bool writes_flac(OutputFormat format, const QString& input_name)
{
    switch (format) {
    case OutputFormat::Flac:
        return true;
    case OutputFormat::Same:
        // The ending of the name decides, not the content: "a.FLAC" gives true, "a.flac.wav"
        // false.
        return input_name.endsWith(QLatin1String(".flac"), Qt::CaseInsensitive);
    case OutputFormat::Wav:
        break;
    }
    return false;
}

std::vector<int> flac_channel_map(int channels)
{
    constexpr int L = SF_CHANNEL_MAP_FRONT_LEFT, R = SF_CHANNEL_MAP_FRONT_RIGHT, C = SF_CHANNEL_MAP_FRONT_CENTER,
                  LFE = SF_CHANNEL_MAP_LFE, BL = SF_CHANNEL_MAP_REAR_LEFT, BR = SF_CHANNEL_MAP_REAR_RIGHT,
                  BC = SF_CHANNEL_MAP_REAR_CENTER, SL = SF_CHANNEL_MAP_SIDE_LEFT, SR = SF_CHANNEL_MAP_SIDE_RIGHT;
    switch (channels) {
    case 1:
        return {C};
    case 2:
        return {L, R};
    case 3:
        return {L, R, C};
    case 4:
        return {L, R, BL, BR};
    case 5:
        return {L, R, C, BL, BR};
    case 6:
        return {L, R, C, LFE, BL, BR};
    case 7:
        return {L, R, C, LFE, BC, SL, SR};
    case 8:
        return {L, R, C, LFE, BL, BR, SL, SR};
    default:
        return {};
    }
}

bool flac_holds_speakers(int channels, const std::vector<int>& channel_map)
{
    if (channels > FLAC_MAX_CHANNELS)
        return false;
    if (channel_map.empty())
        return true;
    std::vector<int> named = channel_map;
    for (int& speaker : named) {
        switch (speaker) {
        case SF_CHANNEL_MAP_MONO:
        case SF_CHANNEL_MAP_CENTER:
            speaker = SF_CHANNEL_MAP_FRONT_CENTER;
            break;
        case SF_CHANNEL_MAP_LEFT:
            speaker = SF_CHANNEL_MAP_FRONT_LEFT;
            break;
        case SF_CHANNEL_MAP_RIGHT:
            speaker = SF_CHANNEL_MAP_FRONT_RIGHT;
            break;
        case SF_CHANNEL_MAP_SIDE_LEFT:
            // With 4 to 6 channels the side pair counts as the rear one, so L, R, C, LFE, SL, SR
            // becomes L, R, C, LFE, BL, BR and matches. With 7 or 8 it must stay, since those
            // layouts name the side pair itself.
            if (channels >= 4 && channels <= 6)
                speaker = SF_CHANNEL_MAP_REAR_LEFT;
            break;
        case SF_CHANNEL_MAP_SIDE_RIGHT:
            if (channels >= 4 && channels <= 6)
                speaker = SF_CHANNEL_MAP_REAR_RIGHT;
            break;
        default:
            break;
        }
    }
    // Order counts as well: the same speakers arranged differently, or a map of another length,
    // give false.
    return named == flac_channel_map(channels);
}

}  // namespace tonvale
