#include "engine/ffmpeg_measurement.h"

#include "base/ffmpeg_runner.h"
#include "base/run_marks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <span>
#include <charconv>
#include <cmath>
#include <limits>
#include <cmath>
#include <future>
#include <limits>
#include <cstring>

namespace tonvale {

std::pair<bool, QString> check_ffmpeg_availability(int timeout)
{
    const QString ffmpeg = get_ffmpeg_path();

    // Turns a run that did not finish into the check's failure message.
    auto run_failure = [](const ProcessResult& run) -> std::optional<QString> {
        switch (run.status) {
        case RunStatus::Finished:
            return std::nullopt;
        case RunStatus::TimedOut:
            return QStringLiteral("FFmpeg check timeout");
        case RunStatus::NotFound:
            return QStringLiteral("FFmpeg not installed");
        case RunStatus::FailedToStart:
        case RunStatus::Stopped:
            break;
        }
        return QStringLiteral("FFmpeg check error: ") + run.error_text;
    };

    // Both runs at once: each loads all of FFmpeg's libraries, which takes
    // longer than anything they print. They are judged in order all the same.
    auto filters_run = std::async(std::launch::async, [&ffmpeg, timeout] {
        return run_process(ffmpeg, {QStringLiteral("-filters")}, timeout);
    });
    const ProcessResult version = run_process(ffmpeg, {QStringLiteral("-version")}, timeout);
    const ProcessResult filters = filters_run.get();
    if (auto failure = run_failure(version))
        return {false, *failure};
    if (version.exit_code != 0)
        return {false, QStringLiteral("FFmpeg command not found")};

    if (auto failure = run_failure(filters))
        return {false, *failure};
    if (filters.exit_code != 0)
        return {false, QStringLiteral("Cannot check FFmpeg filters")};
    if (!decode_output(filters.standard_output).contains(QLatin1String("ebur128")))
        return {false, QStringLiteral("ebur128 filter not available in FFmpeg")};

    const QString location = ffmpeg == QLatin1String("ffmpeg") ? QStringLiteral("system PATH")
                                                               : QStringLiteral("local (same directory)");
    return {true, QStringLiteral("FFmpeg with ebur128 filter is available (") + location + QLatin1Char(')')};
}

namespace {

// The captured group as a number, whatever the process's locale; "5." reads as 5.
std::optional<double> to_number(const QString& text)
{
    QByteArray bytes = text.toLatin1();
    if (bytes.startsWith('+'))
        bytes.remove(0, 1);
    double value = 0.0;
    const char* end = bytes.constData() + bytes.size();
    const auto [ptr, error] = std::from_chars(bytes.constData(), end, value, std::chars_format::fixed);
    if (error != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

std::optional<double> last_match_number(const QRegularExpression& pattern, const QString& text)
{
    std::optional<double> found;
    auto matches = pattern.globalMatch(text);
    bool any = false;
    QString last;
    while (matches.hasNext()) {
        last = matches.next().captured(1);
        any = true;
    }
    if (any)
        found = to_number(last);
    return found;
}

// Last "Peak:" line of the log, looked for from the end of the log backwards.
std::optional<double> summary_peak(const QRegularExpression& pattern, const QString& text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const auto match = pattern.match(*line);
        if (match.hasMatch())
            return to_number(match.captured(1));
    }
    return std::nullopt;
}

const QRegularExpression& integrated_loudness_pattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(I:\s*([-+]?\d+\.?\d*)\s*LUFS)"));
    return pattern;
}

const QRegularExpression& summary_peak_pattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(Peak:\s*([-+]?\d+\.?\d*)\s*dBFS)"));
    return pattern;
}

}  // namespace

namespace {

// The value the last metadata line of `key` ("lavfi.r128.I=") gives. Only
// what FFmpeg prints once it writes its output counts: a tag of the input,
// printed with the input's description, could hold the same text.
std::optional<double> last_metadata_value(const QString& log, const QString& key)
{
    const qsizetype at = log.lastIndexOf(key);
    if (at < 0 || at < log.lastIndexOf(QLatin1String("\nOutput #0")))
        return std::nullopt;
    const qsizetype start = at + key.size();
    qsizetype end = start;
    while (end < log.size() && !log[end].isSpace())
        ++end;
    bool ok = false;
    const double value = log.mid(start, end - start).toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> integrated_loudness_from_metadata(const QString& log)
{
    return last_metadata_value(log, QStringLiteral("lavfi.r128.I="));
}

namespace {

// The finer figure is a printed thousandth plus half a thousandth.
constexpr double TRUE_PEAK_STEP = 0.001;
constexpr double TRUE_PEAK_STEP_OFFSET = 0.0005;

}  // namespace

double true_peak_aim(double ceiling_db)
{
    const double ceiling = std::pow(10.0, ceiling_db / 20.0);
    // A hair over the ceiling's own value counts as the ceiling: its decimal
    // expansion can fall a rounding under a step.
    const double steps = std::floor((ceiling - TRUE_PEAK_STEP_OFFSET) / TRUE_PEAK_STEP + 1e-9);
    const double aim = steps * TRUE_PEAK_STEP + TRUE_PEAK_STEP_OFFSET;
    return aim > 0.0 ? std::min(20.0 * std::log10(aim), ceiling_db) : ceiling_db;
}

double true_peak_step_under(double aim_db)
{
    const double under = std::pow(10.0, aim_db / 20.0) - TRUE_PEAK_STEP;
    return under > 0.0 ? 20.0 * std::log10(under) : -std::numeric_limits<double>::infinity();
}

std::optional<double> true_peak_bound_from_metadata(const QString& log, int channels)
{
    if (channels < 1)
        return std::nullopt;
    double highest = 0.0;
    for (int channel = 0; channel < channels; ++channel) {
        const std::optional<double> value =
            last_metadata_value(log, QStringLiteral("lavfi.r128.true_peaks_ch%1=").arg(channel));
        if (!value || *value < 0.0)
            return std::nullopt;
        highest = std::max(highest, *value);
    }
    // Printed to three decimals: the filter's own figure is at most half a
    // thousandth above the printed one.
    return 20.0 * std::log10(highest + TRUE_PEAK_STEP_OFFSET);
}

MeasurementOutcome parse_ebur128_log(const QString& log)
{
    static const QRegularExpression loudness_patterns[] = {
        integrated_loudness_pattern(),
        QRegularExpression(QStringLiteral(R"(Integrated loudness:\s*I:\s*([-+]?\d+\.?\d*)\s*LUFS)")),
    };
    const QRegularExpression& peak_line = summary_peak_pattern();
    static const QRegularExpression peak_patterns[] = {
        QRegularExpression(QStringLiteral(R"(True peak:\s*([-+]?\d+\.?\d*)\s*dBTP)")),
        QRegularExpression(QStringLiteral(R"(TPK:\s*([-+]?\d+\.?\d*)\s*dBFS)")),
        QRegularExpression(QStringLiteral(R"(([-+]?\d+\.?\d*)\s*dBFS.*[Pp]eak)")),
    };

    MeasurementOutcome outcome;
    std::optional<double> lufs;
    for (const auto& pattern : loudness_patterns) {
        if (pattern.match(log).hasMatch()) {
            lufs = last_match_number(pattern, log);
            break;
        }
    }
    if (!lufs) {
        outcome.error = QStringLiteral("Could not parse LUFS from FFmpeg output");
        return outcome;
    }

    std::optional<double> peak = summary_peak(peak_line, log);
    for (const auto& pattern : peak_patterns) {
        if (peak)
            break;
        peak = last_match_number(pattern, log);
    }
    // The summary of a signal that is zero throughout prints its true peak
    // as "-inf": that is a figure, not a missing one.
    if (!peak) {
        static const QRegularExpression silent_peak(QStringLiteral(R"(Peak:\s*-inf\s*dBFS)"));
        const QStringList lines = log.split(QLatin1Char('\n'));
        const auto last = std::find_if(lines.crbegin(), lines.crend(),
                                       [](const QString& line) { return line.contains(QLatin1String("Peak:")); });
        if (last != lines.crend() && silent_peak.match(*last).hasMatch())
            peak = -std::numeric_limits<double>::infinity();
    }
    if (!peak) {
        outcome.error = QStringLiteral("Could not parse True Peak from FFmpeg output");
        return outcome;
    }

    outcome.measurement = LoudnessMeasurement{*lufs, *peak};
    return outcome;
}

MeasurementOutcome read_measurement_log(const QString& log, int channels)
{
    MeasurementOutcome outcome = parse_ebur128_log(log);
    if (!outcome.measurement)
        return outcome;
    LoudnessMeasurement& measurement = *outcome.measurement;
    measurement.true_peak_bound_db = true_peak_bound_from_metadata(log, channels);
    // The summary rounds to 0.1 LU; the metadata holds the filter's figure
    // to 0.001 LU, which tells the gate's floor (no block passed the gate)
    // from a loudness a little above it.
    const std::optional<double> fine = integrated_loudness_from_metadata(log);
    if (fine)
        measurement.integrated_lufs = *fine;
    // Half a thousandth: the printed figure's rounding.
    if (measurement.integrated_lufs <= METER_FLOOR_LUFS + (fine ? 0.0005 : 0.05))
        measurement.loudness_limit = MeterLimit::Floor;
    else if (measurement.integrated_lufs >= METER_TOP_LUFS - (fine ? 0.0005 : 0.05))
        measurement.loudness_limit = MeterLimit::Top;
    return outcome;
}

namespace {

const QString MEASUREMENT_FAILURE_PREFIX = QStringLiteral("LUFS and True Peak calculation failed: ");

MeasurementOutcome measurement_failure(const QString& reason)
{
    MeasurementOutcome outcome;
    outcome.error = MEASUREMENT_FAILURE_PREFIX + reason;
    return outcome;
}

// What FFmpeg said it could not do, from the log of a failed run: its
// first complaint, without the "[filter @ 0x…] " it comes with; FFmpeg's
// meter cannot take channels that have no speaker layout, which files of
// more than eight channels often are.
// Without such a complaint: how it ended, with the last line it wrote.
QString ffmpeg_refusal(const QString& log, int channels, int exit_code)
{
    static const QRegularExpression complaint(QStringLiteral(R"(^\[[^\]]+ @ 0x[0-9a-fA-F]+\] (.+[^:])$)"));
    QString first;
    for (const QString& line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString text = line.trimmed();
        if (text.contains(QLatin1String("Unknown channel layouts not supported")))
            return QStringLiteral("FFmpeg cannot measure %1 channels that have no speaker layout").arg(channels);
        const QRegularExpressionMatch match = complaint.match(text);
        if (first.isEmpty() && match.hasMatch())
            first = match.captured(1);
    }
    if (!first.isEmpty())
        return QStringLiteral("FFmpeg: ") + first;
    const QStringList lines = log.trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString last = lines.isEmpty() ? QString() : lines.last().trimmed();
    return (exit_code < 0 ? QStringLiteral("FFmpeg was killed or crashed")
                          : QStringLiteral("FFmpeg failed with exit status %1").arg(exit_code))
           + (last.isEmpty() ? QString() : QStringLiteral(": ") + last);
}

// The filter of a measurement. Besides its summary, which gives loudness
// and true peak to 0.1 only, the filter hands its running integrated
// loudness and per-channel true peaks to the frames it passes on; the last
// frame's are printed, one line a figure every 100 ms. Its own line a frame
// is left to the verbose level. One channel heard on two speakers is the
// filter's dual mono.
// The filter's figures are running ones, so the last frame's hold the
// whole signal's: only the frames of about the last second go on to the
// printing filters. A line for every frame would be a megabyte of log for
// four minutes, which costs the child and the parse more than the rest of
// the measurement's bookkeeping. Empty (every frame) for a short signal or
// an unknown length.
QString last_second_only(std::optional<double> duration_seconds)
{
    if (!duration_seconds || !(*duration_seconds > 2.0))
        return {};
    return QStringLiteral(",aselect=gte(t\\,%1)").arg(*duration_seconds - 1.0, 0, 'f', 3);
}

std::optional<double> length_of(std::int64_t frames, int sample_rate)
{
    return sample_rate > 0 && frames >= 0 ? std::optional<double>(static_cast<double>(frames) / sample_rate) : std::nullopt;
}

QString measurement_filter(int channels, bool mono_as_dual_mono, std::optional<double> duration_seconds)
{
    QString filter = QStringLiteral("ebur128=peak=true:metadata=1:framelog=verbose")
                     + (channels == 1 && mono_as_dual_mono ? QStringLiteral(":dualmono=true") : QString())
                     + last_second_only(duration_seconds) + QStringLiteral(",ametadata=mode=print:key=lavfi.r128.I");
    for (int channel = 0; channel < channels; ++channel)
        filter += QStringLiteral(",ametadata=mode=print:key=lavfi.r128.true_peaks_ch%1").arg(channel);
    return filter;
}

// One FFmpeg run over a WAV file of `channels` channels and the figures of
// its log. `log` receives the log text when the run ended normally with
// status 0. `duration_seconds`, the signal's length when known, spares the
// log a line for every frame (see last_second_only); a file that FFmpeg
// decodes to less than its header says is measured again in full.
MeasurementOutcome run_measurement(const QString& wav_path, int channels, bool mono_as_dual_mono, int timeout,
                                   QString* log = nullptr, const InputFeed& feed = {},
                                   std::optional<double> duration_seconds = std::nullopt)
{
    // A stream on standard input is named as a WAV stream: it cannot be
    // probed by seeking.
    const QStringList input = feed ? QStringList{QStringLiteral("-f"), QStringLiteral("wav"), QStringLiteral("-i"), wav_path}
                                   : QStringList{QStringLiteral("-i"), wav_path};
    auto measure = [&](std::optional<double> length) {
        return run_ffmpeg(input + QStringList{QStringLiteral("-af"), measurement_filter(channels, mono_as_dual_mono, length),
                                              QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")},
                          timeout, feed);
    };
    ProcessResult run = measure(duration_seconds);
    // A stream is fed exactly the frames its header names; a file may hold
    // fewer than it claims.
    if (!feed && last_second_only(duration_seconds).size() > 0 && run.status == RunStatus::Finished && run.exit_code == 0
        && !integrated_loudness_from_metadata(decode_output(run.standard_error)))
        run = measure(std::nullopt);
    if (run.status == RunStatus::TimedOut) {
        MeasurementOutcome outcome;
        outcome.error = QStringLiteral("FFmpeg execution timeout");
        return outcome;
    }
    if (run.status != RunStatus::Finished)
        return measurement_failure(run.error_text);
    if (run.exit_code != 0)
        return measurement_failure(ffmpeg_refusal(decode_output(run.standard_error), channels, run.exit_code));

    const QString text = decode_output(run.standard_error);
    if (log)
        *log = text;
    MeasurementOutcome outcome = read_measurement_log(text, channels);
    if (!outcome.measurement)
        return measurement_failure(outcome.error);
    return outcome;
}

}  // namespace

MeasurementOutcome measure_loudness_and_sample_peak(const QString& path, int channels, int timeout,
                                                    bool mono_as_dual_mono, std::optional<double> duration_seconds)
{
    auto measure = [&](std::optional<double> length) {
        QString filter = QStringLiteral("ebur128=peak=sample:metadata=1:framelog=verbose")
                         + (channels == 1 && mono_as_dual_mono ? QStringLiteral(":dualmono=true") : QString())
                         + last_second_only(length) + QStringLiteral(",ametadata=mode=print:key=lavfi.r128.I");
        for (int channel = 0; channel < channels; ++channel)
            filter += QStringLiteral(",ametadata=mode=print:key=lavfi.r128.sample_peaks_ch%1").arg(channel);
        return run_ffmpeg({QStringLiteral("-i"), path, QStringLiteral("-af"), filter, QStringLiteral("-f"),
                           QStringLiteral("null"), QStringLiteral("-")},
                          timeout);
    };
    ProcessResult run = measure(duration_seconds);
    if (last_second_only(duration_seconds).size() > 0 && run.status == RunStatus::Finished && run.exit_code == 0
        && !integrated_loudness_from_metadata(decode_output(run.standard_error)))
        run = measure(std::nullopt);
    if (run.status == RunStatus::TimedOut)
        return measurement_failure(QStringLiteral("FFmpeg execution timeout"));
    if (run.status != RunStatus::Finished)
        return measurement_failure(run.error_text);
    const QString log = decode_output(run.standard_error);
    if (run.exit_code != 0)
        return measurement_failure(ffmpeg_refusal(log, channels, run.exit_code));
    const std::optional<double> lufs = integrated_loudness_from_metadata(log);
    double highest = 0.0;
    for (int channel = 0; channel < channels; ++channel) {
        const std::optional<double> peak =
            last_metadata_value(log, QStringLiteral("lavfi.r128.sample_peaks_ch%1=").arg(channel));
        if (!peak)
            return measurement_failure(QStringLiteral("Could not parse the sample peaks from FFmpeg output"));
        highest = std::max(highest, *peak);
    }
    if (!lufs)
        return measurement_failure(QStringLiteral("Could not parse LUFS from FFmpeg output"));
    LoudnessMeasurement measurement;
    measurement.integrated_lufs = *lufs;
    measurement.true_peak_db = highest > 0.0 ? 20.0 * std::log10(highest) : -std::numeric_limits<double>::infinity();
    if (*lufs <= METER_FLOOR_LUFS + 0.0005)
        measurement.loudness_limit = MeterLimit::Floor;
    else if (*lufs >= METER_TOP_LUFS - 0.0005)
        measurement.loudness_limit = MeterLimit::Top;
    MeasurementOutcome outcome;
    outcome.measurement = measurement;
    return outcome;
}

namespace {

std::uint16_t le16(const char* bytes)
{
    return qFromLittleEndian<std::uint16_t>(bytes);
}

std::uint32_t le32(const char* bytes)
{
    return qFromLittleEndian<std::uint32_t>(bytes);
}

// Speaker positions of a WAVE_FORMAT_EXTENSIBLE channel mask that the ebur128
// filter weighs 1.0, as it weighs the channels of a file without a mask:
// front left, right, centre, left and right of centre, and the top and top
// front positions. Surround, back and LFE channels are weighed differently.
constexpr std::uint32_t EQUALLY_WEIGHTED_SPEAKERS = 0x1 | 0x2 | 0x4 | 0x40 | 0x80 | 0x800 | 0x1000 | 0x2000 | 0x4000;

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT share every byte after the first four.
constexpr unsigned char KSDATAFORMAT_TAIL[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// The codec name FFmpeg gives the samples of a libsndfile subtype, for the
// subtypes whose float read libsndfile and FFmpeg's decode agree on exactly:
// 16-bit and 24-bit integers scaled by a power of two, and floats as they are.
QString matching_ffmpeg_codec(int subtype)
{
    switch (subtype) {
    case SF_FORMAT_PCM_16:
        return QStringLiteral("pcm_s16le");
    case SF_FORMAT_PCM_24:
        return QStringLiteral("pcm_s24le");
    case SF_FORMAT_FLOAT:
        return QStringLiteral("pcm_f32le");
    default:
        return QString();
    }
}

// FFmpeg describes its input before measuring it: one audio stream of the
// expected codec and rate, so no other decoder (say, of S/PDIF bursts that
// happen to sit in 16-bit data) took over.
bool input_stream_is(const QString& log, const QString& codec, int sample_rate)
{
    static const QRegularExpression stream(QStringLiteral(R"(^\s*Stream #0:(\d+)[^:\n]*: (\w+): (\w+)([^\n]*))"),
                                           QRegularExpression::MultilineOption);
    const qsizetype output = log.indexOf(QLatin1String("\nOutput #0"));
    const QString input_part = output < 0 ? log : log.left(output);
    auto matches = stream.globalMatch(input_part);
    int streams = 0;
    bool matching = false;
    while (matches.hasNext()) {
        const auto match = matches.next();
        ++streams;
        matching = match.captured(1) == QLatin1String("0") && match.captured(2) == QLatin1String("Audio")
                   && match.captured(3) == codec
                   && match.captured(4).contains(QStringLiteral(", %1 Hz,").arg(sample_rate));
    }
    return streams == 1 && matching;
}

// The text after the filter's closing "Summary:" line, where the figures of
// the whole signal stand; empty when there is none.
QString ebur128_summary(const QString& log)
{
    static const QRegularExpression marker(QStringLiteral(R"(\[Parsed_ebur128_\d+ @ [^\]\n]*\] Summary:)"));
    qsizetype end = -1;
    auto matches = marker.globalMatch(log);
    while (matches.hasNext())
        end = matches.next().capturedEnd();
    return end < 0 ? QString() : log.mid(end);
}

}  // namespace

bool ffmpeg_decodes_like_libsndfile(const QString& path, const SoundFileInfo& info)
{
    const QString codec = matching_ffmpeg_codec(info.subtype());
    if (codec.isEmpty() || (info.container() != SF_FORMAT_WAV && info.container() != SF_FORMAT_WAVEX)
        || info.channels < 1 || info.channels > 2 || info.frames <= 0)
        return false;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 file_size = file.size();
    char header[12];
    if (file.read(header, 12) != 12 || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
        return false;

    // Both readers walk the chunks to the one "fmt " and the one "data" chunk.
    QByteArray fmt;
    qint64 data_offset = -1;
    qint64 data_size = 0;
    for (qint64 position = 12; position + 8 <= file_size;) {
        char chunk[8];
        if (!file.seek(position) || file.read(chunk, 8) != 8)
            return false;
        const qint64 size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (!fmt.isEmpty() || data_offset >= 0 || size < 16)
                return false;
            fmt = file.read(std::min<qint64>(size, 40));
            if (fmt.size() < 16)
                return false;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (fmt.isEmpty() || data_offset >= 0)
                return false;
            data_offset = position + 8;
            data_size = size;
        }
        position += 8 + size + (size & 1);
    }
    if (fmt.isEmpty() || data_offset < 0)
        return false;

    const char* f = fmt.constData();
    const int format_tag = le16(f);
    const int channels = le16(f + 2);
    const auto sample_rate = static_cast<int>(le32(f + 4));
    const int block_align = le16(f + 12);
    const int bits = le16(f + 14);
    int sample_kind = format_tag;  // 1 integer PCM, 3 IEEE float
    if (format_tag == 0xFFFE) {
        if (fmt.size() < 40 || le16(f + 16) < 22)
            return false;
        const int valid_bits = le16(f + 18);
        const std::uint32_t mask = le32(f + 20);
        if (valid_bits != bits || std::memcmp(f + 28, KSDATAFORMAT_TAIL, sizeof KSDATAFORMAT_TAIL) != 0)
            return false;
        if (mask != 0 && ((mask & ~EQUALLY_WEIGHTED_SPEAKERS) != 0 || std::popcount(mask) != channels))
            return false;
        sample_kind = static_cast<int>(le32(f + 24));
    }
    const bool kind_matches = (info.subtype() == SF_FORMAT_PCM_16 && sample_kind == 1 && bits == 16)
                              || (info.subtype() == SF_FORMAT_PCM_24 && sample_kind == 1 && bits == 24)
                              || (info.subtype() == SF_FORMAT_FLOAT && sample_kind == 3 && bits == 32);
    return kind_matches && channels == info.channels && sample_rate == info.sample_rate
           && block_align == channels * bits / 8 && data_size == info.frames * block_align
           && data_offset + data_size <= file_size;
}

std::optional<MeasurementOutcome> measure_wav_file_as_is(const QString& path, const SoundFileInfo& info, int timeout,
                                                         bool mono_as_dual_mono)
{
    if (!ffmpeg_decodes_like_libsndfile(path, info))
        return std::nullopt;
    QString log;
    MeasurementOutcome outcome =
        run_measurement(path, info.channels, mono_as_dual_mono, timeout, &log, {}, length_of(info.frames, info.sample_rate));
    if (log.isEmpty() || !input_stream_is(log, matching_ffmpeg_codec(info.subtype()), info.sample_rate))
        return std::nullopt;
    // The logs of the file and of its float copy differ before the summary
    // (the file's name and tags stand there). The summary ends both logs, so
    // when it holds a match of the loudness pattern and a "Peak:" line, the
    // last loudness match and the last "Peak:" line of either log lie in it,
    // and the figures are those the copy would give.
    const QString summary = ebur128_summary(log);
    if (!outcome.measurement || !integrated_loudness_pattern().match(summary).hasMatch()
        || !summary_peak(summary_peak_pattern(), summary))
        return std::nullopt;
    return outcome;
}

#ifndef _WIN32
namespace {

// The sample bytes of a block as the WAV stream carries them: 32-bit floats,
// or 16-bit integers for a 16-bit stream. Empty for a block of the other kind.
std::span<const char> stream_bytes(const SampleBlock& block, bool is_float, std::vector<float>& converted)
{
    static_assert(std::endian::native == std::endian::little, "the WAV stream is little-endian");
    if (const auto* floats = std::get_if<std::span<const float>>(&block.samples); floats && is_float)
        return {reinterpret_cast<const char*>(floats->data()), floats->size_bytes()};
    if (const auto* doubles = std::get_if<std::span<const double>>(&block.samples); doubles && is_float) {
        converted.assign(doubles->begin(), doubles->end());
        return {reinterpret_cast<const char*>(converted.data()), converted.size() * sizeof(float)};
    }
    if (const auto* ints = std::get_if<std::span<const std::int16_t>>(&block.samples); ints && !is_float)
        return {reinterpret_cast<const char*>(ints->data()), ints->size_bytes()};
    return {};
}

}  // namespace
#endif

MeasurementOutcome measure_blocks(const MeasuredSignal& signal, const Fill& fill, int timeout)
{
    // More than two channels with named speakers go as an extensible WAV
    // that names them, so the filter weighs each as the source has it.
    const int container = signal.channels > 2 && !signal.channel_map.empty() ? SF_FORMAT_WAVEX : SF_FORMAT_WAV;
    const int format = container | (signal.is_float ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    const std::vector<int> header_map = container == SF_FORMAT_WAVEX ? signal.channel_map : std::vector<int>{};

#ifdef _WIN32
    // A temporary file, removed with this object in every outcome.
    QTemporaryFile file(QDir(QDir::tempPath()).filePath(marked_template(QStringLiteral("tonvale_measure_"),
                                                                         QStringLiteral(".wav"))));
    if (!file.open())
        return measurement_failure(QStringLiteral("Cannot create temporary file: ") + file.errorString());
    file.close();
    QString error;
    const auto writer = SoundFileWriter::create(file.fileName(), signal.sample_rate, signal.channels, format,
                                                PeakChunk::Omit, &error, header_map);
    if (writer) {
        error = fill([&writer](const SampleBlock& block) { return writer->write(block); });
        const QString close_error = writer->close();
        if (error.isEmpty())
            error = close_error;
    }
    if (!error.isEmpty())
        return measurement_failure(error);
    return run_measurement(file.fileName(), signal.channels, signal.mono_as_dual_mono, timeout, nullptr, {},
                           length_of(signal.frames, signal.sample_rate));
#else
    // No file at all: the signal goes through a pipe into FFmpeg as a WAV
    // stream, so that nothing of it outlives the program, however it ends,
    // and nothing is written to memory or disk only to be read once.
    QString error;
    const QByteArray header =
        wav_stream_header(signal.sample_rate, signal.channels, format, header_map, signal.frames, &error);
    if (header.isEmpty())
        return measurement_failure(error);
    const InputFeed feed = [&](const InputWriter& write) -> QString {
        bool child_stopped = false;
        auto send = [&](std::span<const char> bytes) {
            if (!write(bytes.data(), static_cast<qint64>(bytes.size()))) {
                child_stopped = true;
                return QStringLiteral("FFmpeg stopped reading");
            }
            return QString();
        };
        QString feed_error = send(header);
        std::vector<float> converted;
        std::int64_t frames_sent = 0;
        if (feed_error.isEmpty())
            feed_error = fill([&](const SampleBlock& block) {
                const std::span<const char> bytes = stream_bytes(block, signal.is_float, converted);
                if (bytes.empty() && block.frames() > 0)
                    return QStringLiteral("A block of the wrong sample type for the measurement");
                frames_sent += block.frames();
                return send(bytes);
            });
        if (feed_error.isEmpty() && frames_sent != signal.frames)
            feed_error = QStringLiteral("The signal has %1 frames, not %2").arg(frames_sent).arg(signal.frames);
        // A child that stopped reading tells why through its own result.
        return child_stopped ? QString() : feed_error;
    };
    return run_measurement(QStringLiteral("pipe:0"), signal.channels, signal.mono_as_dual_mono, timeout, nullptr, feed,
                           length_of(signal.frames, signal.sample_rate));
#endif
}

MeasurementOutcome calculate_lufs_and_true_peak_ffmpeg(const SampleBlock& audio_data, int sample_rate, int timeout,
                                                       const std::vector<int>& channel_map, bool mono_as_dual_mono)
{
    const MeasuredSignal signal{audio_data.channels, sample_rate,
                                !std::holds_alternative<std::span<const std::int16_t>>(audio_data.samples),
                                audio_data.frames(), channel_map, mono_as_dual_mono};
    return measure_blocks(signal, [&audio_data](const BlockWriter& write) { return write(audio_data); }, timeout);
}

}  // namespace tonvale
