/*
 * Measures loudness and true peak by running FFmpeg's ebur128 filter over a temporary WAV file and
 * reading the figures back from its text log. The availability check runs FFmpeg twice, once for
 * its version and once for its filter list, and stops at the first failure. Parsing is separate
 * from running: the parser works on log text alone and returns a bare reason on failure, to which
 * the measuring function adds its prefix.
 */
#include "ffmpeg_measurement.h"

#include "ffmpeg_runner.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <charconv>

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
        // Leaves the switch for the general message at the end, which carries the process's own
        // error text.
        case RunStatus::FailedToStart:
            break;
        }
        return QStringLiteral("FFmpeg check error: ") + run.error_text;
    };

    const ProcessResult version = run_process(ffmpeg, {QStringLiteral("-version")}, timeout);
    if (auto failure = run_failure(version))
        return {false, *failure};
    // A run that crashed also counts as finished, with exit code -1, and is caught here.
    if (version.exit_code != 0)
        return {false, QStringLiteral("FFmpeg command not found")};

    const ProcessResult filters = run_process(ffmpeg, {QStringLiteral("-filters")}, timeout);
    if (auto failure = run_failure(filters))
        return {false, *failure};
    if (filters.exit_code != 0)
        return {false, QStringLiteral("Cannot check FFmpeg filters")};
    if (!decode_output(filters.standard_output).contains(QLatin1String("ebur128")))
        return {false, QStringLiteral("ebur128 filter not available in FFmpeg")};

    // The path lookup returns the bare name only when no copy lies beside the program; a local
    // copy comes back as an absolute path, so this comparison tells the two apart.
    const QString location = ffmpeg == QLatin1String("ffmpeg") ? QStringLiteral("system PATH")
                                                               : QStringLiteral("local (same directory)");
    return {true, QStringLiteral("FFmpeg with ebur128 filter is available (") + location + QLatin1Char(')')};
}

namespace {

// The captured group as a number, whatever the process's locale; "5." reads as 5.
std::optional<double> to_number(const QString& text)
{
    QByteArray bytes = text.toLatin1();
    // std::from_chars accepts a leading minus but rejects a plus, which the patterns let through:
    // "+1.5" is parsed as "1.5".
    if (bytes.startsWith('+'))
        bytes.remove(0, 1);
    double value = 0.0;
    const char* end = bytes.constData() + bytes.size();
    const auto [ptr, error] = std::from_chars(bytes.constData(), end, value, std::chars_format::fixed);
    // The whole text must be consumed, so a number followed by anything else is refused instead of
    // being cut short.
    if (error != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

std::optional<double> last_match_number(const QRegularExpression& pattern, const QString& text)
{
    std::optional<double> found;
    // FFmpeg logs running values before its final summary, so the last match is the one for the
    // whole signal: "I: -70.0 LUFS" followed later by "I: -14.2 LUFS" gives -14.2.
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
    // Each line is matched alone, so the label and its number must share a line. A figure printed
    // as "-inf" does not match, and the search goes on to the line above.
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const auto match = pattern.match(*line);
        if (match.hasMatch())
            return to_number(match.captured(1));
    }
    return std::nullopt;
}

}  // namespace

MeasurementOutcome parse_ebur128_log(const QString& log)
{
    static const QRegularExpression loudness_patterns[] = {
        QRegularExpression(QStringLiteral(R"(I:\s*([-+]?\d+\.?\d*)\s*LUFS)")),
        QRegularExpression(QStringLiteral(R"(Integrated loudness:\s*I:\s*([-+]?\d+\.?\d*)\s*LUFS)")),
    };
    static const QRegularExpression peak_line(QStringLiteral(R"(Peak:\s*([-+]?\d+\.?\d*)\s*dBFS)"));
    static const QRegularExpression peak_patterns[] = {
        QRegularExpression(QStringLiteral(R"(True peak:\s*([-+]?\d+\.?\d*)\s*dBTP)")),
        QRegularExpression(QStringLiteral(R"(TPK:\s*([-+]?\d+\.?\d*)\s*dBFS)")),
        QRegularExpression(QStringLiteral(R"(([-+]?\d+\.?\d*)\s*dBFS.*[Pp]eak)")),
    };

    MeasurementOutcome outcome;
    std::optional<double> lufs;
    // The first pattern found anywhere in the log is used, and its last match supplies the value.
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
    // Fallbacks for a log without a usable "Peak:" line, tried in order until one yields a number;
    // a peak already found above skips them all.
    for (const auto& pattern : peak_patterns) {
        if (peak)
            break;
        peak = last_match_number(pattern, log);
    }
    if (!peak) {
        outcome.error = QStringLiteral("Could not parse True Peak from FFmpeg output");
        return outcome;
    }

    outcome.measurement = LoudnessMeasurement{*lufs, *peak};
    return outcome;
}

MeasurementOutcome calculate_lufs_and_true_peak_ffmpeg(const SampleBlock& audio_data, int sample_rate, int timeout)
{
    static const QString failure_prefix = QStringLiteral("LUFS and True Peak calculation failed: ");
    auto fail = [](const QString& reason) {
        MeasurementOutcome outcome;
        outcome.error = failure_prefix + reason;
        return outcome;
    };

    // Removed with this object in every outcome below.
    QTemporaryFile temp_file(QDir(QDir::tempPath()).filePath(QStringLiteral("tonvale_measure_XXXXXX.wav")));
    if (!temp_file.open())
        return fail(QStringLiteral("Cannot create temporary file: ") + temp_file.errorString());
    const QString temp_path = temp_file.fileName();
    // Closing releases the handle so that the WAV writer can open the file by name; the file
    // itself stays until the object is destroyed.
    temp_file.close();

    // Everything but 16-bit input is written as 32-bit float, which keeps samples beyond full
    // scale instead of clipping them before the peak is measured.
    const bool is_float = !std::holds_alternative<std::span<const std::int16_t>>(audio_data.samples);
    const QString write_error =
        write_wav(temp_path, audio_data, sample_rate, is_float ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    if (!write_error.isEmpty())
        return fail(write_error);

    // The null output format decodes and filters the whole file without writing a result, and
    // peak=true adds the true peak to the log.
    const ProcessResult run = run_ffmpeg({QStringLiteral("-i"), temp_path, QStringLiteral("-af"),
                                          QStringLiteral("ebur128=peak=true"), QStringLiteral("-f"),
                                          QStringLiteral("null"), QStringLiteral("-")},
                                         timeout);
    // A timeout is reported without the prefix that the other failures get.
    if (run.status == RunStatus::TimedOut) {
        MeasurementOutcome outcome;
        outcome.error = QStringLiteral("FFmpeg execution timeout");
        return outcome;
    }
    if (run.status != RunStatus::Finished)
        return fail(run.error_text);
    if (run.exit_code != 0)
        return fail(QStringLiteral("FFmpeg execution failed"));

    // FFmpeg writes its log, the filter's summary included, to standard error.
    MeasurementOutcome outcome = parse_ebur128_log(decode_output(run.standard_error));
    if (!outcome.measurement)
        return fail(outcome.error);
    return outcome;
}

}  // namespace tonvale
