#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace tonvale {

// One album of a library: the audio files of one folder, or of the disc
// folders ("CD1", "Disc 2") of a folder that holds no audio of its own.
struct LibraryAlbum {
    QString folder;      // absolute; a set of discs' parent
    QString name;        // relative to the library's root, '/' between folders; "." for the root itself
    QStringList files;   // absolute, in the file list's order, disc after disc
    QString output_dir() const;  // "output_unified" in `folder`
};

// A file an album would take twice (a link, a hard link): the second
// path is left out.
struct DuplicateFile {
    QString path;     // left out
    QString same_as;  // the path the album takes
};

struct LibraryScan {
    std::vector<LibraryAlbum> albums;  // folder by folder, in natural name order
    QStringList unreadable_folders;    // named and left out
    // Folders whose names are not valid UTF-8 (lossy paths): nothing in
    // them can be opened; named and left out.
    QStringList undecodable_folders;
    std::vector<DuplicateFile> duplicates;
};

// Whether a folder's name marks one disc of a set: "CD1", "cd 2", "Disc 2",
// "disk 03", "Disc_1" (letter case ignored).
bool is_disc_folder_name(const QString& name);

// Whether `path` lies in a folder the program writes ("output_unified",
// "output_cd44"), which is never read as a library.
bool is_inside_program_output(const QString& path);

// The albums under `root`, which is read recursively. Links to folders are
// not followed; the program's own folders (outputs, and folders marked as a
// run's intermediate ones) and everything under them are left out.
LibraryScan find_library_albums(const QString& root);

}  // namespace tonvale
