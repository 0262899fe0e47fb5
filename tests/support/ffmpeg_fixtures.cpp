#include "support/ffmpeg_fixtures.h"

#include "base/ffmpeg_runner.h"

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

}  // namespace tonvale::testing
