/*
 * Runs ffprobe as a separate process on an audio file and turns its JSON answer into an
 * InputFormat. The program's path is derived from the FFmpeg path in use, so both come from the
 * same place. A failed run or an answer without an audio stream yields nothing at all, while a
 * single missing figure leaves just its own field empty.
 */
#include "conversion/input_format.h"

#include "base/ffmpeg_runner.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tonvale {

namespace {

constexpr int PROBE_TIMEOUT_SECONDS = 30;

// FFmpeg's probe gives its figures as numbers or as texts of numbers.
std::optional<int> whole_number(const QJsonValue& value)
{
    // The fallback of -1 makes a missing or non-numeric value fail the test for a positive number
    // below. Zero counts as not given: "44100" yields 44100, "0" and "N/A" yield nothing.
    bool ok = false;
    const int number = value.isString() ? value.toString().toInt(&ok) : value.toInt(-1);
    if (value.isString() ? ok && number > 0 : number > 0)
        return number;
    return std::nullopt;
}

}  // namespace

QString get_ffprobe_path()
{
    const QString ffmpeg = get_ffmpeg_path();
    const QFileInfo info(ffmpeg);
    // Only the file name is rewritten, so a folder that has "ffmpeg" in its own name stays intact.
    QString name = info.fileName();
    name.replace(QStringLiteral("ffmpeg"), QStringLiteral("ffprobe"));
    // A path equal to its own file name has no folder. Joining it with info.dir() would tie it to
    // the current directory instead of leaving it to the search path.
    if (ffmpeg == info.fileName())
        return name;
    return info.dir().filePath(name);
}

std::optional<InputFormat> probe_input_format(const QString& path)
{
    // The absolute path keeps a file name that begins with a dash from being read as an option.
    const ProcessResult run = run_process(
        get_ffprobe_path(),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("a:0"),
         QStringLiteral("-show_entries"),
         QStringLiteral("stream=codec_name,sample_rate,bits_per_raw_sample,bits_per_sample,channels,channel_layout,"
                        "duration:format=duration"),
         QStringLiteral("-of"), QStringLiteral("json"), QFileInfo(path).absoluteFilePath()},
        PROBE_TIMEOUT_SECONDS);
    if (!run.succeeded())
        return std::nullopt;
    // Output that is not valid JSON parses to an empty object, so it ends at the empty stream list
    // below.
    const QJsonObject root = QJsonDocument::fromJson(run.standard_output).object();
    const QJsonArray streams = root.value(QStringLiteral("streams")).toArray();
    if (streams.isEmpty())
        return std::nullopt;
    const QJsonObject stream = streams.first().toObject();
    InputFormat format;
    format.codec = stream.value(QStringLiteral("codec_name")).toString();
    format.sample_rate = whole_number(stream.value(QStringLiteral("sample_rate")));
    // Lossless codecs name the bits of their samples apart from the bits
    // they decode to; PCM names only the latter.
    format.bits = whole_number(stream.value(QStringLiteral("bits_per_raw_sample")));
    if (!format.bits)
        format.bits = whole_number(stream.value(QStringLiteral("bits_per_sample")));
    format.channels = whole_number(stream.value(QStringLiteral("channels")));
    format.layout = stream.value(QStringLiteral("channel_layout")).toString();
    bool ok = false;
    QString duration = stream.value(QStringLiteral("duration")).toString();
    // Some containers state a length only for the whole file, so the format's duration stands in
    // for the stream's.
    if (duration.isEmpty())
        duration = root.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString();
    if (const double seconds = duration.toDouble(&ok); ok)
        format.duration_seconds = seconds;
    return format;
}

}  // namespace tonvale
