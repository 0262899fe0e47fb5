/*
 * Stages file writes and moves them into place, clears stale output, makes and probes folders and
 * files, and builds names that fit a byte limit. QString paths pass through native_path before
 * they reach std::filesystem. write_file_whole ends in replace_file, so the target changes only in
 * that last rename. distinct_file_name has fit_file_name build each candidate; the caller's set is
 * the only state carried from one name to the next.
 */
#include "base/file_operations.h"

#include "base/run_marks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QTextBoundaryFinder>

#include <filesystem>
#include <system_error>

namespace tonvale {

std::filesystem::path native_path(const QString& path)
{
#ifdef _WIN32
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

QString write_file_whole(const QString& path, const QByteArray& bytes)
{
    // Staged in the target's own folder because a rename cannot cross file systems.
    QTemporaryFile staging(QDir(QFileInfo(path).absolutePath())
                               .filePath(marked_template(QStringLiteral(".tonvale_"), QStringLiteral(".part"))));
    if (!staging.open())
        return staging.errorString();
    // A short write or a failed flush (a full disk) is told by the file
    // itself; its size says the rest.
    if (staging.write(bytes) != bytes.size() || !staging.flush())
        return staging.errorString();
    staging.close();
    if (QFileInfo(staging.fileName()).size() != bytes.size())
        return QStringLiteral("the file was not written whole");
    // QTemporaryFile creates its file for the owner alone, and the rename keeps those permissions;
    // without this other users could not read the result.
    staging.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                           | QFileDevice::ReadOther);
    const QString error = replace_file(staging.fileName(), path);
    // Only after a successful move: on every earlier return the destructor still deletes the
    // staged file.
    if (error.isEmpty())
        staging.setAutoRemove(false);
    return error;
}

QString replace_file(const QString& from, const QString& to)
{
    std::error_code error;
    std::filesystem::rename(native_path(from), native_path(to), error);
    return error ? QString::fromStdString(error.message()) : QString();
}

QString removed_earlier_output(const QString& path)
{
    const QFileInfo info(path);
    // isFile() follows links, so a link that leads nowhere needs the separate test. A real folder
    // is left alone.
    if (!info.isSymLink() && !info.isFile())
        return {};
    QFile earlier(path);
    return earlier.remove() ? QStringLiteral("; the earlier file of that name was removed")
                            : QStringLiteral("; the earlier file of that name could not be removed (%1) and is stale")
                                  .arg(earlier.errorString());
}

QString create_folder(const QString& path)
{
    const std::filesystem::path native = native_path(path);
    std::error_code error;
    std::filesystem::create_directories(native, error);
    // A path that exists but is no folder may pass the call above without an error. The last test
    // keeps the error of is_directory itself, if it set one.
    if (!error && !std::filesystem::is_directory(native, error) && !error)
        error = std::make_error_code(std::errc::not_a_directory);
    // A link that leads nowhere stands in the folder's way as "File exists";
    // what is there says more.
    if (error && std::filesystem::is_symlink(std::filesystem::symlink_status(native)) && !std::filesystem::exists(native))
        return QStringLiteral("it is a link to %1, which does not exist")
            .arg(QDir::toNativeSeparators(QFileInfo(path).symLinkTarget()));
    return error ? QString::fromLocal8Bit(error.message()) : QString();
}

bool is_regular_file(const QString& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(native_path(path), error);
}

QString why_not_found(const QString& path)
{
    std::error_code error;
    (void)std::filesystem::status(native_path(path), error);
    return error ? QString::fromLocal8Bit(error.message()) : QString();
}

QString fit_file_name(const QString& stem, const QString& suffix, qsizetype reserve, qsizetype max_bytes)
{
    // With ".wav" and no reserve, 255 - 0 - 4 leaves 251 bytes for the stem.
    const qsizetype budget = max_bytes - reserve - suffix.toUtf8().size();
    if (stem.toUtf8().size() <= budget)
        return stem + suffix;
    // Cut between graphemes, so that neither a surrogate pair nor a letter
    // and its accent are split.
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, stem);
    qsizetype cut = 0;
    qsizetype bytes = 0;
    // Boundaries count UTF-16 units, the budget UTF-8 bytes: "éé" with 3 bytes left stops after
    // one letter, as the second would make 4. At the end of the stem the finder returns -1.
    for (qsizetype next = boundaries.toNextBoundary(); next > 0; next = boundaries.toNextBoundary()) {
        const qsizetype length = stem.mid(cut, next - cut).toUtf8().size();
        if (bytes + length > budget)
            break;
        bytes += length;
        cut = next;
    }
    return stem.left(cut) + suffix;
}

QString distinct_file_name(const QString& stem, const QString& suffix, QSet<QString>& taken, qsizetype reserve)
{
    QString name = fit_file_name(stem, suffix, reserve);
    // The number goes into the suffix, so shortening a long stem cannot cut it off and repeat the
    // same name. With "song.wav" taken, "Song" becomes "Song_2.wav".
    for (int n = 2; taken.contains(name.toCaseFolded()); ++n)
        name = fit_file_name(stem, QStringLiteral("_%1").arg(n) + suffix, reserve);
    taken.insert(name.toCaseFolded());
    return name;
}

QString file_stem(const QString& file_name)
{
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    // A leading dot starts no extension: ".wav" stays whole, as does a name without a dot.
    return dot > 0 ? file_name.left(dot) : file_name;
}

}  // namespace tonvale
