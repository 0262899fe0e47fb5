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

struct LibraryScan {
    std::vector<LibraryAlbum> albums;  // folder by folder, in natural name order
    QStringList unreadable_folders;    // named and left out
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
