/*
 * Checks how a music library on disk is split into albums and which folders are passed over. The
 * first test tries folder names alone, the second builds a small library in a temporary directory
 * and scans it once with find_library_albums, and the last asks for bare paths whether they lie in
 * an output folder. The scan result is flattened to one text per album, so a single comparison
 * covers the albums, their files and the order of both.
 */
#include "run/library_albums.h"

#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

TEST(LibraryAlbums, DiscFolderNames)
{
    for (const char* name : {"CD1", "cd 2", "Disc 2", "disc_10", "DISK 03", "Disc-1"})
        EXPECT_TRUE(is_disc_folder_name(QString::fromUtf8(name))) << name;
    // No number, a number spelled as a word, a number in front and text behind the number each
    // rule a name out.
    for (const char* name : {"CD", "Discography", "Disc One", "Bonus CD", "2 Disc", "cd1 extras"})
        EXPECT_FALSE(is_disc_folder_name(QString::fromUtf8(name))) << name;
}

// Each folder with audio of its own is an album; the discs of a folder
// without audio of its own are one album; the program's folders, links and
// folders without audio are no album.
TEST(LibraryAlbums, FoldersDiscSetsAndWhatIsLeftOut)
{
    QTemporaryDir root;
    const QDir library(root.path());
    auto make = [&](const QString& path) {
        library.mkpath(QFileInfo(library.filePath(path)).path());
        EXPECT_TRUE(write_bytes(library.filePath(path), "RIFF"));
    };
    for (const char* file : {"Artist/First/10 Ten.wav", "Artist/First/2 Two.wav", "Artist/First/1 One.flac",
                             "Artist/Set/Disc 2/01.wav", "Artist/Set/Disc 10/01.wav", "Artist/Set/Disc 1/01.wav",
                             "Artist/Set/Disc 1/02.m4a", "Artist/Set/Disc 1/Bonus/b.wav",
                             "Mixed/own.wav", "Mixed/CD1/d.wav",
                             "Notes/readme.txt",
                             "Artist/First/output_unified/10 Ten_unified.wav",
                             "Artist/First/output_unified/output_cd44/x.wav",
                             "Artist/First/trimmed_ab12/10 Ten_trimmed.wav",
                             "Artist/First/trimmed_ab12/.tonvale_owner_1-2"})
        make(QString::fromUtf8(file));
    // Leads to an album already in the library; if the scan followed it, those files would come up
    // a second time under Link.
    ASSERT_TRUE(QFile::link(library.filePath(QStringLiteral("Artist/First")), library.filePath(QStringLiteral("Link"))));

    const LibraryScan scan = find_library_albums(root.path());

    QStringList found;
    for (const LibraryAlbum& album : scan.albums) {
        QStringList files;
        for (const QString& file : album.files)
            files << QDir(album.folder).relativeFilePath(file);
        found << album.name + QStringLiteral(": ") + files.join(QStringLiteral(", "));
        EXPECT_EQ(album.output_dir(), library.filePath(album.name + QStringLiteral("/output_unified")));
    }
    // Disc folders sort by number, and that goes before the format: 02.m4a of Disc 1 stands ahead
    // of 01.wav of Disc 2. Bonus is no disc name and gets its own entry, as does CD1, whose parent
    // has audio of its own.
    EXPECT_EQ(found, (QStringList{"Artist/First: 2 Two.wav, 10 Ten.wav, 1 One.flac",
                                  "Artist/Set: Disc 1/01.wav, Disc 1/02.m4a, Disc 2/01.wav, Disc 10/01.wav",
                                  "Artist/Set/Disc 1/Bonus: b.wav",
                                  "Mixed: own.wav",
                                  "Mixed/CD1: d.wav"}));
    EXPECT_TRUE(scan.unreadable_folders.isEmpty());
}

TEST(LibraryAlbums, TheProgramsOutputIsNoLibrary)
{
    EXPECT_TRUE(is_inside_program_output(QStringLiteral("/music/Album/output_unified")));
    EXPECT_TRUE(is_inside_program_output(QStringLiteral("/music/Album/output_unified/output_cd44")));
    // The folder name has to match as a whole; this one just begins with it.
    EXPECT_FALSE(is_inside_program_output(QStringLiteral("/music/output_unified_notes")));
    EXPECT_FALSE(is_inside_program_output(QStringLiteral("/music")));
}

}  // namespace
