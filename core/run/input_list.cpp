/*
 * Finds the audio inputs in folders, tells whether two paths name one file, puts paths in name or
 * track order, and measures their length. A file counts as audio by its suffix alone; the content
 * is opened only for tags and durations. On systems other than Windows, names that are not valid
 * UTF-8 are read through the raw directory calls and returned with U+FFFD in them, so such a path
 * can be shown but not opened. Unreadable folders, tags or files give an empty list, an empty
 * position or 0.0 rather than an error.
 */
#include "run/input_list.h"

#include "base/audio_file.h"
#include "conversion/input_conversion.h"
#include "metadata/wav_metadata.h"

#include <QCollator>
#include <QFile>
#include <QDir>
#include <QFileInfo>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tonvale {

bool is_accepted_audio_file(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("wav") || suffix == QLatin1String("flac") || suffix == QLatin1String("m4a");
}

bool natural_name_less(const QString& a, const QString& b)
{
    // Built once per thread and then reused, so a locale changed later does not reach a thread
    // that has already sorted.
    thread_local const QCollator collator = [] {
        QLocale locale;
        // The C locale compares plain character codes and would put "track10" before "track2"; the
        // numeric mode needs a real language.
        if (locale.language() == QLocale::C)
            locale = QLocale(QLocale::English, QLocale::UnitedStates);
        QCollator made(locale);
        made.setNumericMode(true);
        return made;
    }();
    const int order = collator.compare(a, b);
    // Names the language counts as equal still have one order.
    return order != 0 ? order < 0 : a < b;
}

namespace {

// The names in `folder` that are not valid UTF-8, decoded with U+FFFD in
// place of each bad sequence. The folder listing of the framework leaves
// them out altogether.
QStringList undecodable_names(const QString& folder)
{
    QStringList names;
#ifndef _WIN32
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArrayView bytes(entry->d_name);
        if (!bytes.isValidUtf8())
            names << QString::fromUtf8(bytes);
    }
    ::closedir(dir);
#else
    Q_UNUSED(folder);  // names are UTF-16 there
#endif
    return names;
}

}  // namespace

#ifndef _WIN32
namespace {

// Whether the folder open as `folder_fd` (taken over and closed) holds an
// audio file the program takes, at any depth; links are not followed.
bool holds_audio(int folder_fd, int depth = 0)
{
    // On success the stream owns the descriptor and closedir() releases it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(folder_fd);
    if (!dir) {
        ::close(folder_fd);
        return false;
    }
    bool found = false;
    // Once something is found the condition yields null without another read, so the loop ends and
    // falls through to closedir().
    while (const dirent* entry = found ? nullptr : ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        // Entries are looked up by their raw bytes relative to the open folder, because a path
        // rebuilt from the decoded name would not lead back to them.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(info.st_mode))
            found = is_accepted_audio_file(QString::fromUtf8(name));
        else if (S_ISDIR(info.st_mode) && depth < 16) {
            // Each level keeps its folder open while the inner one is searched, so the depth limit
            // also bounds the descriptors held: 17 at most, for depths 0 to 16.
            const int inner = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            found = inner >= 0 && holds_audio(inner, depth + 1);
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace
#endif

// Looks only at the direct children of `folder`, and returns those with undecodable names that
// hold audio somewhere inside.
QStringList undecodable_subfolders(const QString& folder)
{
    QStringList paths;
#ifndef _WIN32
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return paths;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArrayView bytes(entry->d_name);
        struct stat info {};
        // The order matters: `info` is filled by fstatat(), so its mode may be read only after
        // that call succeeded.
        if (bytes.isValidUtf8() || ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(info.st_mode))
            continue;
        const int inner = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner >= 0 && holds_audio(inner))
            paths << QDir(folder).filePath(QString::fromUtf8(bytes));
    }
    ::closedir(dir);
#else
    Q_UNUSED(folder);  // names are UTF-16 there
#endif
    return paths;
}

bool is_undecodable_path(const QString& path)
{
    // U+FFFD can also be a genuine part of a valid name, so a path that exists does not count. The
    // link test is needed because exists() follows links and is false for a broken one.
    return path.contains(QChar::ReplacementCharacter) && !QFileInfo(path).isSymLink() && !QFileInfo::exists(path);
}

QString shown_file_name(const QString& path)
{
    QString name = QFileInfo(path).fileName();
    name.replace(QChar::ReplacementCharacter, QLatin1Char('?'));
    return name;
}

DistinctFiles::DistinctFiles(const QStringList& taken)
{
    for (const QString& path : taken)
        take(path);
}

// Device and inode are the same for hard links, symbolic links and different spellings of a path.
// When stat() fails, or on Windows, the canonical path serves, and for a file that does not exist
// the absolute one.
QString DistinctFiles::key_of(const QString& path)
{
#ifndef _WIN32
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        return QStringLiteral("%1:%2").arg(static_cast<quint64>(info.st_dev)).arg(static_cast<quint64>(info.st_ino));
#endif
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QFileInfo(path).absoluteFilePath() : canonical;
}

// Returns the path under which the same file was taken before, or nothing when it is new: after
// "a.wav", taking "./a.wav" gives "a.wav". The first path stays on record. An undecodable path
// also gives nothing, but is not recorded.
std::optional<QString> DistinctFiles::take(const QString& path)
{
    // Two names that are not UTF-8 can decode alike and still be two
    // files; neither can be looked at, so neither is the other's copy.
    if (is_undecodable_path(path))
        return std::nullopt;
    const QString key = key_of(path);
    const auto found = _taken.constFind(key);
    if (found != _taken.constEnd())
        return *found;
    _taken.insert(key, path);
    return std::nullopt;
}

QStringList collect_folder_audio_files(const QString& folder)
{
    const QDir dir(folder);
    // AllEntries includes folders, and System adds broken links and pipes, so a returned path need
    // not be a regular file. Sorting waits until the undecodable names have joined.
    QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    names << undecodable_names(folder);
    std::sort(names.begin(), names.end(), natural_name_less);
    QStringList paths;
    // The outer loop groups by type, so "b.wav" comes before "a.flac"; natural order holds only
    // within a type.
    for (const char* extension : {".wav", ".flac", ".m4a"}) {
        for (const QString& name : names)
            if (name.endsWith(QLatin1String(extension), Qt::CaseInsensitive))
                paths << dir.filePath(name);
    }
    return paths;
}

TrackPosition read_track_position(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (!QFileInfo(path).isFile())
        return {};
    // Any suffix other than these two is read as WAV.
    const TrackMetadata tags = suffix == QLatin1String("flac")  ? read_flac_metadata(path)
                               : suffix == QLatin1String("m4a") ? read_m4a_metadata(path)
                                                                : _read_wav_metadata(path);
    auto number = [&tags](const char* key) -> std::optional<int> {
        bool ok = false;
        // "3/12" gives 3; an empty text, "A1" or "0" gives no number.
        const int value = tags.texts.value(QString::fromLatin1(key)).section(QLatin1Char('/'), 0, 0).trimmed().toInt(&ok);
        return ok && value > 0 ? std::optional<int>(value) : std::nullopt;
    };
    return {number("discnumber"), number("tracknumber")};
}

QStringList sorted_by_name(const QStringList& paths)
{
    QStringList sorted = paths;
    std::stable_sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        const QString name_a = QFileInfo(a).fileName();
        const QString name_b = QFileInfo(b).fileName();
        if (name_a != name_b)
            return natural_name_less(name_a, name_b);
        // Equal file names from different folders are ordered by their whole paths.
        return natural_name_less(a, b);
    });
    return sorted;
}

QStringList sorted_by_track_number(const QStringList& paths)
{
    std::vector<std::pair<QString, TrackPosition>> tagged;
    // Starting from name order lets the stable sort below leave tracks with equal keys in that
    // order. Tags are read here, once per path, not during comparisons.
    for (const QString& path : sorted_by_name(paths))
        tagged.emplace_back(path, read_track_position(path));
    // Disc 1 for a numbered track on no disc; numbered before unnumbered.
    auto key = [](const TrackPosition& position) {
        // Track 5 without a disc gives (1, 5) and comes before disc 2, track 1 at (2, 1). Without
        // a track number the disc is ignored and both parts are INT_MAX.
        return std::pair{position.track ? position.disc.value_or(1) : INT_MAX, position.track.value_or(INT_MAX)};
    };
    std::stable_sort(tagged.begin(), tagged.end(),
                     [&key](const auto& a, const auto& b) { return key(a.second) < key(b.second); });
    QStringList sorted;
    for (const auto& entry : tagged)
        sorted << entry.first;
    return sorted;
}

// The length in seconds, with 0.0 standing for unknown.
double get_audio_duration(const QString& file_path)
{
    // Opening a named pipe or a device would wait for data that never comes.
    if (!QFileInfo(file_path).isFile())
        return 0.0;
    const SoundFileInfoResult read = read_sound_file_info(file_path);
    // The rate check guards the division, and the cast keeps fractions: 66150 frames at 44100 Hz
    // give 1.5. Anything else falls through to TagLib.
    if (read.info && read.info->sample_rate > 0)
        return static_cast<double>(read.info->frames) / read.info->sample_rate;
    try {
        const TagLibFileName name(file_path);
        const TagLib::FileRef file(name, true, TagLib::AudioProperties::Accurate);
        if (file.isNull() || !file.audioProperties())
            return 0.0;
        return file.audioProperties()->lengthInMilliseconds() / 1000.0;
    } catch (const std::exception&) {
        return 0.0;
    }
}

}  // namespace tonvale
