/*
 * Walks a library's folders depth first and turns them into albums. Each visit settles its own
 * folder before going deeper: an unreadable or program-made folder ends the branch, audio directly
 * inside makes an album, and failing that the files of its disc folders are joined into one. A
 * single LibraryScan is passed by reference through the recursion and gathers albums, duplicates
 * and skipped folders in the order they are met, parents before children.
 */
#include "run/library_albums.h"

#include "run/input_list.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace tonvale {

namespace {

const QStringList PROGRAM_FOLDERS{QStringLiteral("output_unified"), QStringLiteral("output_cd44")};

// The marker's name starts with a dot, so without QDir::Hidden the listing would miss it on Unix.
bool is_program_folder(const QDir& dir)
{
    return PROGRAM_FOLDERS.contains(dir.dirName())
           || !dir.entryList({QStringLiteral(".tonvale_owner_*")}, QDir::Files | QDir::Hidden | QDir::System).isEmpty();
}

// The subfolders of `dir` a scan enters, in natural name order: no links,
// none of the program's own.
QStringList subfolders(const QDir& dir)
{
    QStringList found;
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (entry.isSymLink())
            continue;
        found << entry.absoluteFilePath();
    }
    std::sort(found.begin(), found.end(),
              [](const QString& a, const QString& b) { return natural_name_less(QFileInfo(a).fileName(), QFileInfo(b).fileName()); });
    return found;
}

// Entering a folder takes execute permission besides read: with read alone its names could be
// listed but its files not opened.
bool readable(const QString& folder)
{
    const QFileInfo info(folder);
    return info.isReadable() && info.isExecutable();
}

class Scanner {
public:
    explicit Scanner(const QString& root) : _root(QDir(root).absolutePath()) {}

    void visit(const QString& folder, LibraryScan& scan) const
    {
        const QDir dir(folder);
        if (!readable(folder)) {
            scan.unreadable_folders << folder;
            return;
        }
        if (is_program_folder(dir))
            return;
        scan.undecodable_folders << undecodable_subfolders(folder);
        const QStringList own = collect_folder_audio_files(folder);
        const QStringList inner = subfolders(dir);
        QStringList discs;
        // Discs count only where the folder has no audio of its own; beside loose tracks, "CD1"
        // becomes an album by itself. An unreadable disc stays out of the list, so the visit below
        // reports it.
        if (own.isEmpty())
            for (const QString& sub : inner)
                if (is_disc_folder_name(QFileInfo(sub).fileName()) && readable(sub)
                    && !collect_folder_audio_files(sub).isEmpty())
                    discs << sub;
        if (!own.isEmpty())
            scan.albums.push_back({folder, name_of(folder), distinct(own, scan)});
        else if (!discs.isEmpty()) {
            QStringList files;
            for (const QString& disc : discs)
                files << collect_folder_audio_files(disc);
            scan.albums.push_back({folder, name_of(folder), distinct(files, scan)});
        }
        for (const QString& sub : inner) {
            if (!discs.contains(sub)) {
                visit(sub, scan);
                continue;
            }
            // A disc's own files belong to its set; folders inside it are
            // looked at as anywhere else.
            scan.undecodable_folders << undecodable_subfolders(sub);
            // Visiting the disc itself would make its files an album a second time, so the walk
            // resumes one level down.
            for (const QString& deeper : subfolders(QDir(sub)))
                visit(deeper, scan);
        }
    }

private:
    // Each file once, as a plain run takes it: a link or a hard link to a
    // file the album already has is left out.
    static QStringList distinct(const QStringList& files, LibraryScan& scan)
    {
        DistinctFiles taken;
        QStringList kept;
        for (const QString& file : files) {
            if (const auto first = taken.take(file))
                scan.duplicates.push_back({file, *first});
            else
                kept << file;
        }
        return kept;
    }

    QString name_of(const QString& folder) const
    {
        const QString relative = QDir(_root).relativeFilePath(folder);
        return relative.isEmpty() ? QStringLiteral(".") : relative;
    }

    QString _root;
};

}  // namespace

QString LibraryAlbum::output_dir() const
{
    return QDir(folder).filePath(QStringLiteral("output_unified"));
}

bool is_disc_folder_name(const QString& name)
{
    // "Disc_1" matches; "CD" and "Disc 1 live" do not, as digits must be there and end the name.
    static const QRegularExpression disc(QStringLiteral(R"(^(cd|disc|disk)[ _-]?\d+$)"),
                                         QRegularExpression::CaseInsensitiveOption);
    return disc.match(name.trimmed()).hasMatch();
}

// Goes by folder names alone, at any depth of the cleaned path: "/m/output_unified/../a" becomes
// "/m/a" and gives false.
bool is_inside_program_output(const QString& path)
{
    const QStringList parts = QDir::cleanPath(QDir(path).absolutePath()).split(QLatin1Char('/'));
    return std::any_of(parts.begin(), parts.end(), [](const QString& part) { return PROGRAM_FOLDERS.contains(part); });
}

LibraryScan find_library_albums(const QString& root)
{
    LibraryScan scan;
    Scanner(root).visit(QDir(root).absolutePath(), scan);
    return scan;
}

}  // namespace tonvale
