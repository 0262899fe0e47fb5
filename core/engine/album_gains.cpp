/*
 * Turns the files' measured loudness into one gain per file for a common album target, and words
 * the reason where a file has no loudness. Measured files set the median that most unmeasurable
 * ones borrow, so the median is taken over the whole album before a gain is assigned. Records are
 * changed in place, in their target and gain alone.
 */
#include "engine/album_gains.h"

#include "base/number_format.h"
#include "engine/ffmpeg_measurement.h"

#include <algorithm>
#include <cmath>

namespace tonvale {

bool any_measurable(const std::vector<FileCharacteristics>& records)
{
    return std::any_of(records.begin(), records.end(), [](const auto& record) { return record.measurable(); });
}

std::optional<double> median_gain(const std::vector<FileCharacteristics>& records, double target_lufs)
{
    std::vector<double> gains;
    for (const auto& record : records)
        if (record.measurable())
            gains.push_back(target_lufs - record.current_lufs);
    // This has to come before the median: with no gains, `middle - 1` would wrap around.
    if (gains.empty())
        return std::nullopt;
    std::sort(gains.begin(), gains.end());
    const std::size_t middle = gains.size() / 2;
    // Gains of -3, 1, 5 and 8 dB give middle 2 and so (1 + 5) / 2 = 3 dB; without the 8, middle is
    // 1 and the gain 1 dB.
    return gains.size() % 2 == 1 ? gains[middle] : (gains[middle - 1] + gains[middle]) / 2.0;
}

void set_album_target(std::vector<FileCharacteristics>& records, double target_lufs, double target_tp_db)
{
    const double median = median_gain(records, target_lufs).value_or(0.0);
    for (auto& record : records) {
        record.target_lufs = target_lufs;
        if (record.measurable()) {
            // The file's peak is not looked at here; room for it has to be in the target already.
            record.required_gain = target_lufs - record.current_lufs;
        } else if (record.not_measurable == NotMeasurable::DigitalSilence) {
            record.required_gain = 0.0;
        } else {
            // A true peak of minus infinity (an offset that is silence once
            // removed) sets no limit.
            const double headroom = true_peak_aim(target_tp_db) - record.true_peak_for_limits() - record.own_gain_reduction;
            // With a median of 4 dB, an aim of -1 dB, a peak of -3 dB and 0.5 dB taken away
            // before, the headroom is 1.5 dB and wins. A median of -2 dB would stand.
            record.required_gain = std::min(median, headroom);
        }
    }
}

QString not_measurable_reason(const FileCharacteristics& record)
{
    // A record that carries no reason is worded as too quiet.
    switch (record.not_measurable.value_or(NotMeasurable::BelowGate)) {
    case NotMeasurable::TooShort:
        return cformat("too short to measure (%.2f s)", record.duration_seconds);
    case NotMeasurable::DigitalSilence:
        return QStringLiteral("digital silence");
    case NotMeasurable::OffsetOnly:
        return QStringLiteral("a constant offset only (silence once its DC is removed)");
    case NotMeasurable::BelowGate:
        return cformat("too quiet to measure (no block reaches %.0f LUFS)", METER_FLOOR_LUFS);
    case NotMeasurable::AboveRange:
        return cformat("louder than the meter's range (%+.0f LUFS)", METER_TOP_LUFS);
    }
    return QString();
}

QString not_measurable_line(const FileCharacteristics& record, bool album_measured)
{
    QString line = QStringLiteral("  ") + record.file_name + QStringLiteral(": ") + not_measurable_reason(record);
    // Without a measured file the run writes nothing, and says so once.
    if (!album_measured)
        return line;
    if (record.not_measurable == NotMeasurable::DigitalSilence)
        line += QStringLiteral("; it is written unchanged");
    else
        line += QStringLiteral("; it takes the album's median gain");
    return line;
}

}  // namespace tonvale
