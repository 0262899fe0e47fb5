/*
 * Two routes to the same record about an input's first audio stream. One runs ffprobe and reads
 * its JSON; the other takes apart the text FFmpeg has already printed about its input and starts
 * no process. Both give nothing where there is no audio stream, and otherwise leave a detail they
 * cannot read empty or unset without failing the rest.
 */
#include "conversion/input_format.h"

#include "base/ffmpeg_runner.h"
#include "conversion/input_conversion.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace tonvale {

namespace {

constexpr int PROBE_TIMEOUT_SECONDS = 30;

// FFmpeg's probe gives its figures as numbers or as texts of numbers.
std::optional<int> whole_number(const QJsonValue& value)
{
    bool ok = false;
    const int number = value.isString() ? value.toString().toInt(&ok) : value.toInt(-1);
    // Zero and below count as unknown. Compressed codecs report 0 as bits_per_sample, which must
    // not pass for a depth; a missing value is no string and becomes -1 through toInt(-1); a text
    // such as "N/A" leaves `ok` false.
    if (value.isString() ? ok && number > 0 : number > 0)
        return number;
    return std::nullopt;
}

}  // namespace

QString get_ffprobe_path()
{
    const QString ffmpeg = get_ffmpeg_path();
    const QFileInfo info(ffmpeg);
    QString name = info.fileName();
    // Only the file name is changed, so a folder called "ffmpeg" keeps its name and a suffix
    // survives: "ffmpeg.exe" becomes "ffprobe.exe".
    name.replace(QStringLiteral("ffmpeg"), QStringLiteral("ffprobe"));
    // A path equal to its own file name has no folder. Joining it to info.dir() would tie the
    // probe to the current folder instead of leaving it to the search path.
    if (ffmpeg == info.fileName())
        return name;
    return info.dir().filePath(name);
}

std::optional<InputFormat> probe_input_format(const QString& path)
{
    // "a:0" limits the answer to the first audio stream. The absolute path keeps a file name that
    // begins with "-" from being read as an option.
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
    const QJsonObject root = QJsonDocument::fromJson(run.standard_output).object();
    const QJsonArray streams = root.value(QStringLiteral("streams")).toArray();
    // A file without audio is no error to ffprobe, so the run succeeds with an empty list. Output
    // that is not valid JSON ends here too, as an empty object.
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
    // Some containers, Matroska among them, keep no duration for the single stream; the
    // container's own is taken then.
    if (duration.isEmpty())
        duration = root.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString();
    // An empty text fails to convert, which leaves the duration unset rather than 0 seconds.
    if (const double seconds = duration.toDouble(&ok); ok)
        format.duration_seconds = seconds;
    return format;
}

std::optional<InputFormat> format_from_stream_info(const QString& ffmpeg_stream_info)
{
    const std::optional<QString> codec = first_audio_codec(ffmpeg_stream_info);
    if (!codec)
        return std::nullopt;
    InputFormat format;
    format.codec = *codec;
    static const QRegularExpression stream_line(QStringLiteral(R"(^\s*Stream #\d+:\d+)"));
    for (const QString& line : ffmpeg_stream_info.split(QLatin1Char('\n'))) {
        const qsizetype audio = line.indexOf(QLatin1String(": Audio: "));
        // A tag's value can hold the words of a stream line; the stream
        // lines begin with them.
        if (audio < 0 || !stream_line.match(line).hasMatch())
            continue;
        // "flac, 44100 Hz, stereo, s16" or "alac (alac / 0x63616C61), 44100 Hz, 5.1, s32p (24 bit), 841 kb/s"
        static const QRegularExpression rate(QStringLiteral(R"(^(\d+) Hz$)"));
        // FFmpeg writes "3 channels" where the layout has no name; that is a count, so the layout
        // stays empty.
        static const QRegularExpression unnamed(QStringLiteral(R"(^\d+ channels$)"));
        const QStringList fields = line.mid(audio + 9).split(QLatin1String(", "));
        // Field 0 is the codec. The rate is searched for rather than taken from field 1, as the
        // codec's description may hold ", " itself; the layout is the field right after the rate.
        for (qsizetype i = 1; i < fields.size(); ++i) {
            const QRegularExpressionMatch hertz = rate.match(fields[i].trimmed());
            if (!hertz.hasMatch())
                continue;
            format.sample_rate = hertz.captured(1).toInt();
            if (i + 1 < fields.size() && !unnamed.match(fields[i + 1].trimmed()).hasMatch())
                format.layout = fields[i + 1].trimmed();
            break;
        }
        // Later audio streams are ignored, to stay with the stream the codec came from.
        break;
    }
    if (const std::optional<QString> sample_format = first_audio_sample_format(ffmpeg_stream_info)) {
        // "s32 (24 bit)": the bits the source uses of its container; "s16p":
        // the container's; floats are stored with no bit depth of their own.
        static const QRegularExpression bits(QStringLiteral(R"(^(?:[su](\d+)p?)?(?:.*\((\d+) bit\))?)"));
        // Each part of the pattern is optional, so it matches any text and the captures decide.
        // "s32p (24 bit)" captures 32 and 24, and the 24 wins; "s16p" captures 16 alone; "fltp"
        // captures neither and leaves the bits unset.
        const QRegularExpressionMatch match = bits.match(*sample_format);
        if (!match.captured(2).isEmpty())
            format.bits = match.captured(2).toInt();
        else if (!match.captured(1).isEmpty())
            format.bits = match.captured(1).toInt();
    }
    return format;
}

}  // namespace tonvale
