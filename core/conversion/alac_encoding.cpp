#include "conversion/alac_encoding.h"

#include "base/audio_file.h"
#include "base/ffmpeg_runner.h"
#include "base/file_operations.h"
#include "base/output_sink.h"
#include "base/run_marks.h"
#include "metadata/m4a_metadata.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStorageInfo>
#include <QTemporaryFile>

#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <numbers>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tonvale {

namespace {

// A failure that ends a conversion with its "[ALAC EXCEPTION]" line.
class AlacError : public std::runtime_error {
public:
    explicit AlacError(const QString& text)
        : std::runtime_error(text.toStdString())
    {
    }
};

QString error_text(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

std::unique_ptr<QTemporaryDir> make_private_folder()
{
    auto folder = std::make_unique<QTemporaryDir>(QDir(QDir::tempPath()).filePath(marked_template(QStringLiteral("tonvale_alac_"))));
    if (!folder->isValid())
        throw AlacError(QStringLiteral("Cannot create temporary folder: ") + folder->errorString());
    return folder;
}

// FFmpeg takes an argument that begins with "-" for an option, even where a
// file name is expected; an absolute path never does.
QString ffmpeg_path_argument(const QString& path)
{
    return QFileInfo(path).absoluteFilePath();
}

bool ffmpeg_may_mishandle(const QString& file_name)
{
    static const QString brackets = QStringLiteral("()[]{}");
    for (const QChar c : file_name) {
        if (c.unicode() > 127 || brackets.contains(c))
            return true;
    }
    return false;
}

// One second of a 440 Hz tone at 44.1 kHz, both ends of the second included.
std::vector<float> test_tone()
{
    constexpr int sample_count = 44100;
    std::vector<float> samples(sample_count);
    for (int i = 0; i < sample_count; ++i) {
        const double t = static_cast<double>(i) / (sample_count - 1);
        samples[static_cast<size_t>(i)] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * t)) * 0.1f;
    }
    return samples;
}

bool run_alac_test(const RunContext& ctx)
{
    const auto folder = make_private_folder();
    const QString wav_path = folder->filePath(QStringLiteral("alac_test.wav"));
    const QString m4a_path = folder->filePath(QStringLiteral("alac_test.m4a"));

    const std::vector<float> tone = test_tone();
    const QString write_error = write_wav(wav_path, SampleBlock{std::span<const float>(tone), 1}, 44100, SF_FORMAT_PCM_16);
    if (!write_error.isEmpty())
        throw AlacError(write_error);

    const ProcessResult run = run_ffmpeg({QStringLiteral("-y"), QStringLiteral("-v"), QStringLiteral("error"),
                                          QStringLiteral("-i"), wav_path, QStringLiteral("-c:a"),
                                          QStringLiteral("alac"), m4a_path},
                                         30);
    if (run.status != RunStatus::Finished)
        throw AlacError(run.error_text);

    const QFileInfo produced(m4a_path);
    const bool success = run.exit_code == 0 && produced.exists() && produced.size() > 500;
    if (success) {
        ctx.print_line(QStringLiteral("OK"));
    } else {
        ctx.print_line(QStringLiteral("FAILED"));
        const QString stderr_text = decode_output(run.standard_error).trimmed();
        if (!stderr_text.isEmpty())
            ctx.print_line(QStringLiteral("[ALAC TEST] Error: ") + stderr_text);
    }
    return success;
}

void keep_file_times(const QString& source_path, const QString& copy_path)
{
    const QFileInfo source(source_path);
    QFile copy(copy_path);
    if (!copy.open(QIODevice::ReadWrite))
        throw AlacError(copy.errorString());
    copy.setFileTime(source.lastRead(), QFileDevice::FileAccessTime);
    copy.setFileTime(source.lastModified(), QFileDevice::FileModificationTime);
}

// "No space left on device" when the folder of `path` has less room left
// than `needed` bytes (the source's size: an ALAC copy is seldom larger):
// the likeliest reason a copy came out short. Copies written beside it may
// free their room again before this looks, so the bar is set high.
QString space_reason(const QString& path, qint64 needed)
{
    const QStorageInfo storage(QFileInfo(path).absolutePath());
    return storage.isValid() && storage.bytesAvailable() < std::max<qint64>(needed, 1 << 16)
               ? QStringLiteral(": No space left on device")
               : QString();
}

// FFmpeg's line of complaint, if it gave one: the last that names the
// system's error ("…: No space left on device"), else its last line.
QString complaint_of(const QByteArray& standard_error)
{
    const QStringList lines = decode_output(standard_error).trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto line = lines.crbegin(); line != lines.crend(); ++line)
        if (line->contains(QLatin1String("No space left on device")) || line->contains(QLatin1String("Permission denied"))
            || line->contains(QLatin1String("Input/output error")) || line->contains(QLatin1String("Disk quota exceeded")))
            return line->trimmed();
    return lines.isEmpty() ? QString() : lines.last().trimmed();
}

// Steps that can fail with an "[ALAC EXCEPTION]" throw AlacError; `input`
// belongs to the caller so that it can remove the copy in every outcome.
// Returns why no copy was made, empty when it was.
QString encode(const QString& source_path, const QString& target_path, const AlacSettings& settings,
            FfmpegInputPath& input, const RunContext& ctx)
{
    const SoundFileInfoResult source_info = read_sound_file_info(source_path);
    if (!source_info.info)
        throw AlacError(source_info.error);

    input = safe_filename_for_ffmpeg(source_path);

    const QString target_dir = QFileInfo(target_path).absolutePath();
    if (const QString folder_error = create_folder(target_dir); !folder_error.isEmpty())
        throw AlacError(QStringLiteral("cannot create folder ") + QDir::toNativeSeparators(target_dir)
                        + QStringLiteral(": ") + folder_error);

    // FFmpeg writes under a name of its own; only a complete, checked and
    // tagged file is moved to `target_path`. Two records that come down to
    // the same M4A name thus never write into one file, and a failed or
    // timed-out run leaves nothing half-written under the final name.
    QTemporaryFile staging(QDir(target_dir).filePath(marked_template(QStringLiteral(".tonvale_"), QStringLiteral(".m4a.part"))));
    if (!staging.open())
        throw AlacError(QStringLiteral("cannot write in ") + QDir::toNativeSeparators(target_dir) + QStringLiteral(": ")
                        + staging.errorString());
    staging.close();
    const QString staging_path = staging.fileName();

    QStringList arguments{QStringLiteral("-y"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"),
                          ffmpeg_path_argument(input.path), QStringLiteral("-c:a"), QStringLiteral("alac"),
                          QStringLiteral("-vn")};
    QStringList filters;
    // ALAC names one layout per channel count. Left to itself FFmpeg mixes
    // any other layout into the nearest it can store (7.1 into 6.1, 2.1 into
    // stereo): channels lost. The caller encodes only files whose speakers
    // ALAC has; their channels go to those speakers.
    const AlacChannelLayout layout = alac_layout_for(source_info.info->channels, source_info.info->channel_map);
    if (!layout.storable)
        throw AlacError(QStringLiteral("ALAC has no %1 layout").arg(layout.source_name));
    if (!layout.filter.isEmpty())
        filters << layout.filter;
    // The encoder makes 24-bit ALAC of wider samples by dropping their lower
    // bits, which rounds down: half a step low on average. Half a 24-bit step
    // added first makes that a rounding to the nearest step. Samples already
    // on the 24-bit grid (24-bit sources) would keep their values; 16-bit
    // sources are encoded as 16-bit and must not be widened.
    const int subtype = source_info.info->subtype();
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE || subtype == SF_FORMAT_PCM_32)
        filters << QStringLiteral("dcshift=shift=0.000000059604644775390625");
    if (!filters.isEmpty())
        arguments << QStringLiteral("-af") << filters.join(QLatin1Char(','));
    arguments << QStringLiteral("-f") << QStringLiteral("ipod") << ffmpeg_path_argument(staging_path);
    const ProcessResult run = run_ffmpeg(arguments, settings.alac_timeout);
    if (run.status != RunStatus::Finished)
        throw AlacError(QStringLiteral("FFmpeg ") + (run.status == RunStatus::TimedOut ? QString() : QStringLiteral("run "))
                        + run.error_text);
    if (run.exit_code != 0) {
        const QString stderr_text = decode_output(run.standard_error).trimmed();
        if (!stderr_text.isEmpty())
            ctx.print_line(QStringLiteral("      [ALAC ERROR] ") + stderr_text);
        const QString complaint = complaint_of(run.standard_error);
        return (run.exit_code < 0 ? QStringLiteral("FFmpeg crashed") : QStringLiteral("FFmpeg failed (exit status %1)").arg(run.exit_code))
               + (complaint.isEmpty() ? QString() : QStringLiteral(": ") + complaint)
               + (complaint.contains(QLatin1String("No space left on device"))
                      ? QString()
                      : space_reason(staging_path, QFileInfo(source_path).size()));
    }

    const QFileInfo produced(staging_path);
    if (!produced.exists() || produced.size() <= settings.min_valid_file_size)
        return QStringLiteral("the encoded file came out too small (%1 bytes)").arg(produced.size())
               + space_reason(staging_path, QFileInfo(source_path).size());

    // The staging file is private to us; the M4A file is not.
    staging.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                           | QFileDevice::ReadOther);
    // Tags come from the unified file itself: the ASCII copy has the same
    // tags but is not the file the user will look for.
    // A disk that fills while FFmpeg writes, or while the tags are put in,
    // can leave a file that looks finished and does not play: checked after
    // each.
    const qint64 expected_ms = source_info.info->sample_rate > 0
                                   ? source_info.info->frames * 1000 / source_info.info->sample_rate
                                   : 0;
    auto incomplete = [&]() -> QString {
        const QString why = why_m4a_incomplete(staging_path, expected_ms);
        return why.isEmpty() ? why
                             : QStringLiteral("the encoded file is incomplete (") + why + QLatin1Char(')')
                                   + space_reason(staging_path, QFileInfo(source_path).size());
    };
    if (QString why = incomplete(); !why.isEmpty())
        return why;
    QString tag_error;
    if (copy_tags_wav_to_m4a(source_path, staging_path, &tag_error, ctx) == TagCopy::Failed)
        return QStringLiteral("its tags could not be written: ") + tag_error
               + space_reason(staging_path, QFileInfo(source_path).size());
    if (QString why = incomplete(); !why.isEmpty())
        return why;

    const QString move_error = replace_file(staging_path, target_path);
    if (!move_error.isEmpty())
        throw AlacError(move_error);
    // The name is free again and may soon belong to another conversion.
    staging.setAutoRemove(false);
    return {};
}

}  // namespace

namespace {

// FFmpeg's names of the speakers ALAC's layouts use.
const char* ffmpeg_speaker_name(int speaker)
{
    switch (speaker) {
    case SF_CHANNEL_MAP_MONO:
    case SF_CHANNEL_MAP_CENTER:
    case SF_CHANNEL_MAP_FRONT_CENTER:
        return "FC";
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT:
        return "FL";
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT:
        return "FR";
    case SF_CHANNEL_MAP_LFE:
        return "LFE";
    case SF_CHANNEL_MAP_REAR_CENTER:
        return "BC";
    case SF_CHANNEL_MAP_REAR_LEFT:
        return "BL";
    case SF_CHANNEL_MAP_REAR_RIGHT:
        return "BR";
    case SF_CHANNEL_MAP_SIDE_LEFT:
        return "SL";
    case SF_CHANNEL_MAP_SIDE_RIGHT:
        return "SR";
    case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
        return "FLC";
    case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
        return "FRC";
    case SF_CHANNEL_MAP_TOP_CENTER:
        return "TC";
    case SF_CHANNEL_MAP_TOP_FRONT_LEFT:
        return "TFL";
    case SF_CHANNEL_MAP_TOP_FRONT_RIGHT:
        return "TFR";
    case SF_CHANNEL_MAP_TOP_FRONT_CENTER:
        return "TFC";
    case SF_CHANNEL_MAP_TOP_REAR_LEFT:
        return "TBL";
    case SF_CHANNEL_MAP_TOP_REAR_RIGHT:
        return "TBR";
    case SF_CHANNEL_MAP_TOP_REAR_CENTER:
        return "TBC";
    default:
        return "?";
    }
}

QStringList speaker_names(const std::vector<int>& channel_map)
{
    QStringList names;
    for (const int speaker : channel_map)
        names << QString::fromLatin1(ffmpeg_speaker_name(speaker));
    return names;
}

// The surround pair of a 5-, 6- and 7-channel layout is one pair of speakers
// to ALAC ("left and right surround"), whether a WAV file names them side or
// back speakers; FFmpeg calls ALAC's pair the back one.
QString as_alac_speaker(const QString& speaker)
{
    if (speaker == QLatin1String("SL"))
        return QStringLiteral("BL");
    if (speaker == QLatin1String("SR"))
        return QStringLiteral("BR");
    return speaker;
}

}  // namespace

QString channel_layout_name(int channels, const std::vector<int>& channel_map)
{
    static const std::map<QString, const char*> known{
        {"FC", "mono"},
        {"FL+FR", "stereo"},
        {"FL+FR+LFE", "2.1"},
        {"FL+FR+FC", "3.0"},
        {"FL+FR+BC", "3.0(back)"},
        {"FL+FR+FC+LFE", "3.1"},
        {"FL+FR+FC+BC", "4.0"},
        {"FL+FR+BL+BR", "quad"},
        {"FL+FR+SL+SR", "quad(side)"},
        {"FL+FR+FC+LFE+BC", "4.1"},
        {"FL+FR+FC+BL+BR", "5.0"},
        {"FL+FR+FC+SL+SR", "5.0(side)"},
        {"FL+FR+FC+LFE+BL+BR", "5.1"},
        {"FL+FR+FC+LFE+SL+SR", "5.1(side)"},
        {"FL+FR+FC+BC+SL+SR", "6.0"},
        {"FL+FR+FLC+FRC+SL+SR", "6.0(front)"},
        {"FL+FR+FC+BL+BR+BC", "hexagonal"},
        {"FL+FR+FC+LFE+BC+SL+SR", "6.1"},
        {"FL+FR+FC+LFE+BL+BR+BC", "6.1(back)"},
        {"FL+FR+FC+BL+BR+SL+SR", "7.0"},
        {"FL+FR+FC+LFE+BL+BR+SL+SR", "7.1"},
        {"FL+FR+FC+LFE+BL+BR+FLC+FRC", "7.1(wide)"},
        {"FL+FR+FC+LFE+FLC+FRC+SL+SR", "7.1(wide-side)"},
    };
    if (channel_map.empty() || static_cast<int>(channel_map.size()) != channels)
        return QStringLiteral("%1-channel").arg(channels);
    const QString speakers = speaker_names(channel_map).join(QLatin1Char('+'));
    const auto found = known.find(speakers);
    return found != known.end() ? QString::fromLatin1(found->second) : speakers;
}

AlacChannelLayout alac_layout_for(int channels, const std::vector<int>& channel_map)
{
    // The layouts ALAC stores, by channel count, under FFmpeg's names, with
    // their speakers in FFmpeg's order.
    static const std::map<int, std::pair<const char*, const char*>> alac_layouts{
        {1, {"mono", "FC"}},
        {2, {"stereo", "FL+FR"}},
        {3, {"3.0", "FL+FR+FC"}},
        {4, {"4.0", "FL+FR+FC+BC"}},
        {5, {"5.0", "FL+FR+FC+BL+BR"}},
        {6, {"5.1", "FL+FR+FC+LFE+BL+BR"}},
        {7, {"6.1(back)", "FL+FR+FC+LFE+BL+BR+BC"}},
        {8, {"7.1(wide)", "FL+FR+FC+LFE+BL+BR+FLC+FRC"}},
    };
    AlacChannelLayout layout;
    const auto alac = alac_layouts.find(channels);
    if (alac == alac_layouts.end()) {
        layout.storable = false;
        layout.source_name = channel_layout_name(channels, channel_map);
        return layout;
    }
    const QString alac_name = QString::fromLatin1(alac->second.first);
    if (channel_map.empty()) {
        // The file names no speakers: its channels are stored in their order
        // under ALAC's layout for that many, which FFmpeg would otherwise
        // mix into the nearest layout of its own guess.
        if (channels > 2)
            layout.filter = QStringLiteral("channelmap=channel_layout=") + alac_name;
        return layout;
    }

    // The same speakers, whatever their order in the file: each channel is
    // sent to its own speaker of ALAC's layout.
    const QStringList alac_speakers = QString::fromLatin1(alac->second.second).split(QLatin1Char('+'));
    QStringList wanted = alac_speakers;
    QStringList mapping;
    const QStringList source = speaker_names(channel_map);
    bool in_order = static_cast<int>(source.size()) == channels;
    for (int i = 0; i < source.size(); ++i) {
        const QString speaker = channels >= 5 ? as_alac_speaker(source[i]) : source[i];
        if (!wanted.removeOne(speaker)) {
            layout.storable = false;
            layout.source_name = channel_layout_name(channels, channel_map);
            return layout;
        }
        in_order = in_order && alac_speakers[i] == source[i];
        mapping << QStringLiteral("%1-%2").arg(i).arg(speaker);
    }
    if (!in_order)
        layout.filter = QStringLiteral("channelmap=map=%1:channel_layout=%2").arg(mapping.join(QLatin1Char('|')), alac_name);
    return layout;
}

QString alac_target_filename(const QString& source_filename)
{
    // Unified names are distinct per input, and so are the names made from them.
    QString stem = source_filename;
    for (const char* suffix : {"_unified.wav", "_unified.flac"})
        if (stem.endsWith(QLatin1String(suffix)))
            stem.chop(int(qstrlen(suffix)));
    return stem + QStringLiteral(".m4a");
}

bool test_alac_conversion(const RunContext& ctx)
{
    try {
        return run_alac_test(ctx);
    } catch (const std::exception& error) {
        ctx.print_line(QStringLiteral("[ALAC TEST] [FAILED] ALAC conversion test error: ") + error_text(error));
        return false;
    }
}

FfmpegInputPath safe_filename_for_ffmpeg(const QString& filepath)
{
    FfmpegInputPath input;
    input.path = filepath;
    if (!ffmpeg_may_mishandle(QFileInfo(filepath).fileName()))
        return input;

    // The folder is private to this copy, so the short number cannot clash
    // with another conversion's copy.
    input.private_folder = make_private_folder();
    const QString copy_path = input.private_folder->filePath(
        QStringLiteral("temp_audio_%1.wav").arg(qHash(filepath) % 100000));
    QFile source(filepath);
    if (!source.copy(copy_path))
        throw AlacError(source.errorString());
    keep_file_times(filepath, copy_path);
    input.path = copy_path;
    input.is_temporary = true;
    return input;
}

bool convert_to_alac(const QString& source_path, const QString& target_path, const AlacSettings& settings,
                     const RunContext& ctx, QString* why)
{
    QString reason;
    if (!QFileInfo::exists(source_path)) {
        if (why)
            *why = QStringLiteral("the unified file is gone");
        return false;
    }

    FfmpegInputPath input;
    try {
        reason = encode(source_path, target_path, settings, input, ctx);
    } catch (const std::exception& error) {
        ctx.print_line(QStringLiteral("      [ALAC EXCEPTION] ") + QFileInfo(source_path).fileName() + QStringLiteral(": ")
                   + error_text(error));
        reason = error_text(error);
    }
    const bool converted = reason.isEmpty();
    if (why)
        *why = reason;

    if (input.is_temporary && QFileInfo::exists(input.path)) {
        QFile copy(input.path);
        if (!copy.remove())
            ctx.print_line(QStringLiteral("      [WARNING] Failed to delete temporary file: ") + input.path
                       + QStringLiteral(" (") + copy.errorString() + QLatin1Char(')'));
    }
    return converted;
}

AlacResult convert_single_file_to_alac(const SavedFile& file_info, const QString& album_dir,
                                       const AlacSettings& settings, const RunContext& ctx)
{
    AlacResult result;
    if (!file_info.success) {
        result.reason = QStringLiteral("the unified file was not written");
        return result;
    }
    try {
        const QString source = file_info.output_path;
        result.source_filename = QFileInfo(source).fileName();
        result.target_filename = alac_target_filename(result.source_filename);
        const QString target = QDir(album_dir).filePath(result.target_filename);

        const QFileInfo source_info(source);
        if (!source_info.exists()) {
            result.reason = QStringLiteral("the unified file is gone");
            return result;
        }
        if (source_info.size() == 0) {
            result.reason = QStringLiteral("the unified file is empty");
            return result;
        }
        // A copy that played its channels from other speakers would be
        // wrong; the unified WAV keeps every layout.
        if (const SoundFileInfoResult info = read_sound_file_info(source); info.info) {
            const AlacChannelLayout layout = alac_layout_for(info.info->channels, info.info->channel_map);
            if (!layout.storable) {
                result.skipped = true;
                result.reason = QStringLiteral("ALAC has no %1 layout; the unified WAV keeps it").arg(layout.source_name);
                return result;
            }
        }

        if (QString why; !convert_to_alac(source, target, settings, ctx, &why)) {
            result.reason = why + removed_earlier_output(target);
            return result;
        }
        result.success = true;
        result.size_mb = static_cast<double>(QFileInfo(target).size()) / 1048576.0;
    } catch (const std::exception& error) {
        result.success = false;
        result.reason = QStringLiteral("exception: ") + error_text(error);
    }
    return result;
}

}  // namespace tonvale
