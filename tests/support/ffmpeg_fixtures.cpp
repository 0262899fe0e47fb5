#include "support/ffmpeg_fixtures.h"

#include "support/audio_fixtures.h"

#include "base/audio_file.h"
#include "base/ffmpeg_runner.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <map>

namespace tonvale::testing {

// -y overwrites an existing file, so a fixture can be made again at the same path.
QString ffmpeg_fixture(const QStringList& arguments)
{
    const ProcessResult result =
        run_ffmpeg(QStringList{QStringLiteral("-y"), QStringLiteral("-hide_banner"), QStringLiteral("-v"),
                               QStringLiteral("error")} + arguments,
                   120);
    if (result.succeeded()) {
        return QString();
    }
    // An empty string means success to the callers, so a failure that left no text at all still
    // gets a fixed message.
    const QString error = decode_output(result.standard_error) + result.error_text;
    return error.isEmpty() ? QStringLiteral("ffmpeg failed") : error;
}

// Encodes four seconds, then drops the last 30 percent of the bytes: a file of 100000 bytes keeps
// 70000. The start of the file stays intact, so its header still describes the full length.
QString make_cut_flac(const QString& path)
{
    if (const QString error = ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                              QStringLiteral("sine=frequency=440:duration=4"), path});
        !error.isEmpty())
        return error;
    QFile file(path);
    return file.resize(file.size() * 7 / 10) ? QString() : file.errorString();
}

QString make_png_cover(const QString& path)
{
    // The colour source has no end of its own; the limit of one frame is what lets the command
    // finish.
    return ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("color=red:s=16x16"), QStringLiteral("-frames:v"), QStringLiteral("1"),
                           path});
}

// The container is named outright, so the file's extension does not decide it.
QString make_alac_m4a(const QString& path, double seconds)
{
    return ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("sine=frequency=440:duration=%1").arg(seconds), QStringLiteral("-ac"),
                           QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("alac"), QStringLiteral("-vn"),
                           QStringLiteral("-f"), QStringLiteral("ipod"), path});
}

// Decodes the whole file and throws the output away. Success takes both a good exit and a silent
// error stream, since FFmpeg can report damage and still end normally.
bool ffmpeg_decodes(const QString& path)
{
    const ProcessResult result =
        run_ffmpeg({QStringLiteral("-hide_banner"), QStringLiteral("-v"), QStringLiteral("error"),
                    QStringLiteral("-xerror"), QStringLiteral("-i"), path, QStringLiteral("-f"),
                    QStringLiteral("null"), QStringLiteral("-")},
                   120);
    return result.succeeded() && result.standard_error.trimmed().isEmpty();
}

namespace {

// What FFmpeg's meter prints over a whole file, read apart from the
// program's own runner and parser: a fault there must not move the
// expectation with the result.
QString meter_output(const QString& file, const QString& filter)
{
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::SeparateChannels);
    // No -v error here: the meter's figures are themselves log lines at the default level, and
    // that option would hide them.
    ffmpeg.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
                 {QStringLiteral("-nostats"), QStringLiteral("-hide_banner"), QStringLiteral("-i"), file,
                  QStringLiteral("-af"), filter, QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    const bool ended = ffmpeg.waitForFinished(120000);
    // Covers a failed start, a time limit passed, a crash and a bad exit code. It does not end the
    // call, so callers still get whatever text was printed and must cope with missing figures.
    EXPECT_TRUE(ended && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0) << file.toStdString();
    return QString::fromUtf8(ffmpeg.readAllStandardError());
}

}  // namespace

// Returns the highest peak in dBFS over the files, or -1000 when the list is empty or nothing
// could be read.
double loudest_true_peak(const QStringList& files)
{
    double loudest = -1000.0;
    for (const QString& file : files) {
        // The summary's "True peak:" block, to a tenth of a dB:
        //   True peak:
        //     Peak:       -0.5 dBFS
        const QString log = meter_output(file, QStringLiteral("ebur128=peak=true"));
        const QString summary = log.mid(log.lastIndexOf(QStringLiteral("Summary:")));
        const qsizetype block = summary.indexOf(QStringLiteral("True peak:"));
        // The search starts after the 10 characters of the heading, and the value after the 5 of
        // "Peak:". In the sample above, what follows trims to "-0.5 dBFS" and its first word gives
        // -0.5.
        const qsizetype at = block < 0 ? -1 : summary.indexOf(QStringLiteral("Peak:"), block + 10);
        bool read = false;
        const double peak =
            at < 0 ? 0.0 : summary.mid(at + 5).trimmed().section(QLatin1Char(' '), 0, 0).toDouble(&read);
        EXPECT_TRUE(read) << file.toStdString() << "\n" << summary.toStdString();
        // An unread peak holds 0.0, which would otherwise pass for a loud file and beat real
        // values such as -0.5.
        if (read)
            loudest = std::max(loudest, peak);
    }
    return loudest;
}

// With `mono_on_two_speakers`, a mono file is copied to two channels before the meter. The meter
// sums channel energy, so this reads about 3 dB higher: -23.0 becomes about -20.0. Files with more
// channels, or whose info cannot be read, are measured as they are.
double loudness_of(const QString& file, bool mono_on_two_speakers)
{
    const QString meter = QStringLiteral("ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I");
    const auto info = read_sound_file_info(file).info;
    const bool mono = info && info->channels == 1;
    const QString log = meter_output(file, mono && mono_on_two_speakers ? QStringLiteral("pan=stereo|c0=c0|c1=c0,") + meter
                                                                        : meter);
    // The integrated figure is printed again and again as the file plays, and the last one covers
    // the whole file. The key with its equals sign is 13 characters long, hence the offset below.
    const qsizetype at = log.lastIndexOf(QStringLiteral("lavfi.r128.I="));
    EXPECT_GE(at, 0) << file.toStdString();
    return log.mid(at + 13).section(QLatin1Char('\n'), 0, 0).toDouble();
}

double true_peak_of(const QString& file)
{
    const QString log = meter_output(file, QStringLiteral("ebur128=peak=true:metadata=1,ametadata=mode=print"));
    // The last frame's figures hold the whole file's peaks.
    std::map<QString, double> peaks;
    // Each channel has its own key, and a later line replaces the earlier value, so the map ends
    // with the last figure per channel.
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        const qsizetype at = line.indexOf(QStringLiteral("lavfi.r128.true_peaks_ch"));
        if (at >= 0)
            peaks[line.mid(at).section(QLatin1Char('='), 0, 0)] = line.section(QLatin1Char('='), -1).toDouble();
    }
    EXPECT_FALSE(peaks.empty()) << file.toStdString();
    double loudest = 0.0;
    for (const auto& [channel, peak] : peaks)
        loudest = std::max(loudest, peak);
    // The metadata figures are linear amplitudes, unlike the summary's dB: 0.5 gives about -6.0
    // dBFS, and digital silence gives minus infinity.
    return 20.0 * std::log10(loudest);
}

// Returns the ids of processes whose command line contains `text`. Arguments are separated by zero
// bytes there, so the text has to lie within a single argument, such as a path.
QStringList processes_naming(const QString& text)
{
    QStringList found;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // Entries such as "self" convert to 0 and are skipped. A process that ends between the
        // listing and the opening just fails to open.
        if (pid.toInt() > 0 && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text.toUtf8()))
            found << pid;
    }
    return found;
}

namespace {

// `text` as one word of a shell command.
QString shell_quoted(const QString& text)
{
    QString quoted = text;
    // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A stand-in: `body` runs with `$real` naming the real FFmpeg (found now, so
// that the stand-in never calls itself) and `$record` the folder given.
bool write_stand_in(const QString& folder, const QString& record_folder, const QString& body)
{
    const QString path = QDir(folder).filePath(QStringLiteral("ffmpeg"));
    // Both paths go in with one arg() call, so a percent sign in the first is not taken for a
    // place marker. `body` is added afterwards and keeps its own percent signs.
    const QString script = QStringLiteral("#!/bin/sh\nreal=%1\nrecord=%2\n")
                               .arg(shell_quoted(QStandardPaths::findExecutable(QStringLiteral("ffmpeg"))),
                                    shell_quoted(record_folder))
                           + body;
    return write_bytes(path, script.toUtf8())
           && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

}  // namespace

bool write_counting_ffmpeg(const QString& folder, const QString& record_folder, int at_once)
{
    // Measurements run FFmpeg with the ebur128 filter and print each
    // channel's true (or, planning gains, sample) peak; everything else goes
    // straight on.
    return write_stand_in(folder, record_folder,
                          QStringLiteral("case \"$*\" in *ebur128*)\n"
                                         "  channels=$(printf '%s\\n' \"$@\" | grep -o '_peaks_ch[0-9]*' | sort -u | wc -l)\n"
                                         "  me=\"$record/running.$channels.$$\"\n"
                                         "  trap 'rm -f \"$me\"' EXIT\n"
                                         "  : > \"$me\"\n"
                                         "  waited=0\n"
                                         "  while [ \"$(ls \"$record\" | grep -c '^running\\.')\" -lt %1 ] && [ $waited -lt 300 ]; do\n"
                                         "    sleep 0.1; waited=$((waited + 1))\n"
                                         "  done\n"
                                         "  echo \"$(ls \"$record\" | grep -c '^running\\.') $channels "
                                         "$(ls \"$record\" | grep -c \"^running\\.$channels\\.\")\" >> \"$record/counts\"\n"
                                         "  sleep 0.3\n"
                                         "  \"$real\" \"$@\"\n"
                                         "  exit $? ;;\n"
                                         "esac\n"
                                         "exec \"$real\" \"$@\"\n")
                              .arg(at_once));
}

// Takes maxima over the lines of `counts`: "3 2 2" and "4 1 2" give 4 overall and 2 for each
// channel count. Without the file the result keeps its defaults.
MeasurementsAtOnce most_measurements_at_once(const QString& record_folder)
{
    MeasurementsAtOnce most;
    QFile counts(QDir(record_folder).filePath(QStringLiteral("counts")));
    if (!counts.open(QIODevice::ReadOnly))
        return most;
    for (const QByteArray& line : counts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Also drops the empty piece after the last newline.
        if (fields.size() != 3)
            continue;
        most.overall = std::max(most.overall, fields[0].toInt());
        int& of_kind = most.by_channels[fields[1].toInt()];
        of_kind = std::max(of_kind, fields[2].toInt());
    }
    return most;
}

// Any argument containing "alac" triggers the hang, file paths included. exec turns the shell into
// the sleep itself, so ending that one process leaves no child behind.
bool write_alac_hanging_ffmpeg(const QString& folder)
{
    return write_stand_in(folder, folder,
                          QStringLiteral("case \"$*\" in *alac*) exec sleep 600 ;; esac\n"
                                         "exec \"$real\" \"$@\"\n"));
}

// Each measurement adds its line to `calls` before the test, so with `measurements` at 2 the first
// two pass and the third sees 3 and waits. The wait has no time limit; it ends when `released`
// appears.
bool write_ffmpeg_hanging_after(const QString& folder, const QString& record_folder, int measurements)
{
    return write_stand_in(folder, record_folder,
                          QStringLiteral("case \"$*\" in *ebur128*)\n"
                                         "  echo asked >> \"$record/calls\"\n"
                                         "  if [ \"$(wc -l < \"$record/calls\")\" -gt %1 ]; then\n"
                                         "    while [ ! -e \"$record/released\" ]; do sleep 0.05; done\n"
                                         "  fi ;;\n"
                                         "esac\n"
                                         "exec \"$real\" \"$@\"\n")
                              .arg(measurements));
}

// Only the file's existence counts. It stays in place, so later measurements pass without waiting
// too.
bool release_hanging_ffmpeg(const QString& record_folder)
{
    return write_bytes(QDir(record_folder).filePath(QStringLiteral("released")), "");
}

bool write_recording_tools(const QString& folder, const QString& record_folder)
{
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
        const QString name = QString::fromLatin1(tool);
        const QString path = QDir(folder).filePath(name);
        // exec keeps the process id, streams and exit status, so the caller deals with the real
        // tool directly once the name is noted.
        const QString script = QStringLiteral("#!/bin/sh\necho %1 >> %2\nexec %3 \"$@\"\n")
                                   .arg(name, shell_quoted(QDir(record_folder).filePath(QStringLiteral("children"))),
                                        shell_quoted(QStandardPaths::findExecutable(name)));
        if (!write_bytes(path, script.toUtf8())
            || !QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
            return false;
    }
    return true;
}

// Gives tool names in the order they were noted, repeats included. A missing file reads as nothing
// started.
QStringList children_started(const QString& record_folder)
{
    QFile children(QDir(record_folder).filePath(QStringLiteral("children")));
    if (!children.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(children.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Includes measurements still held back, since they are noted before they wait.
int measurements_asked(const QString& record_folder)
{
    QFile calls(QDir(record_folder).filePath(QStringLiteral("calls")));
    return calls.open(QIODevice::ReadOnly) ? static_cast<int>(calls.readAll().count('\n')) : 0;
}

// QFile::copy does not overwrite, so a file of that name already in the folder gives an empty
// result. The copy keeps the program's permissions and can be run.
QString program_copy_in(const QString& folder, const QString& program)
{
    const QString copy = QDir(folder).filePath(QFileInfo(program).fileName());
    return QFile::copy(program, copy) ? copy : QString();
}

// Polls for about 10 seconds (200 rounds of 50 ms, plus the scans), since a child may need a
// moment to vanish after its parent ends. All the texts must be unmatched in the same round; an
// empty list succeeds at once.
bool processes_gone(const QStringList& texts)
{
    for (int i = 0; i < 200; ++i) {
        if (std::none_of(texts.begin(), texts.end(), [](const QString& text) { return !processes_naming(text).isEmpty(); }))
            return true;
        QThread::msleep(50);
    }
    return false;
}

}  // namespace tonvale::testing
