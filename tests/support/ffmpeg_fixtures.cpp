#include "support/ffmpeg_fixtures.h"

#include "base/ffmpeg_runner.h"
#include "engine/ffmpeg_measurement.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>

namespace tonvale::testing {

QString ffmpeg_fixture(const QStringList& arguments)
{
    const ProcessResult result =
        run_ffmpeg(QStringList{QStringLiteral("-y"), QStringLiteral("-hide_banner"), QStringLiteral("-v"),
                               QStringLiteral("error")} + arguments,
                   120);
    if (result.succeeded()) {
        return QString();
    }
    const QString error = decode_output(result.standard_error) + result.error_text;
    return error.isEmpty() ? QStringLiteral("ffmpeg failed") : error;
}

QString make_png_cover(const QString& path)
{
    return ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("color=red:s=16x16"), QStringLiteral("-frames:v"), QStringLiteral("1"),
                           path});
}

QString make_alac_m4a(const QString& path, double seconds)
{
    return ffmpeg_fixture({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("sine=frequency=440:duration=%1").arg(seconds), QStringLiteral("-ac"),
                           QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("alac"), QStringLiteral("-vn"),
                           QStringLiteral("-f"), QStringLiteral("ipod"), path});
}

bool ffmpeg_decodes(const QString& path)
{
    const ProcessResult result =
        run_ffmpeg({QStringLiteral("-hide_banner"), QStringLiteral("-v"), QStringLiteral("error"),
                    QStringLiteral("-xerror"), QStringLiteral("-i"), path, QStringLiteral("-f"),
                    QStringLiteral("null"), QStringLiteral("-")},
                   120);
    return result.succeeded() && result.standard_error.trimmed().isEmpty();
}

double loudest_true_peak(const QStringList& files)
{
    double loudest = -1000.0;
    for (const QString& file : files) {
        const ProcessResult run = run_ffmpeg({QStringLiteral("-nostats"), QStringLiteral("-i"), file,
                                              QStringLiteral("-af"), QStringLiteral("ebur128=peak=true"),
                                              QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")},
                                             60);
        const MeasurementOutcome measured = parse_ebur128_log(decode_output(run.standard_error));
        EXPECT_TRUE(measured.measurement.has_value()) << file.toStdString();
        if (measured.measurement)
            loudest = std::max(loudest, measured.measurement->true_peak_db);
    }
    return loudest;
}

QStringList processes_naming(const QString& text)
{
    QStringList found;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (pid.toInt() > 0 && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text.toUtf8()))
            found << pid;
    }
    return found;
}

}  // namespace tonvale::testing
