/*
 * Checks collect_folder_audio_files against real folders: each case of the table writes its files
 * into a temporary directory, lists that directory and compares the bare names, order included,
 * with the expected list.
 */
#include "run/input_list.h"

#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace tonvale;
using namespace tonvale::testing;

// A folder comes in as a person would number and spell it: WAV, then FLAC,
// then M4A files, each group in natural name order.
TEST(InputList, FolderFilesComeInNaturalOrder)
{
    const struct {
        const char* name;
        QStringList files;
        QStringList expected;
    } cases[] = {
        {"numbers by value", {"10.wav", "2.wav", "1.wav"}, {"1.wav", "2.wav", "10.wav"}},
        {"numbers inside names", {"Track 10.wav", "Track 9.wav", "track 1.wav"}, {"track 1.wav", "Track 9.wav", "Track 10.wav"}},
        {"letter case is no order of its own", {"cherry.wav", "Banana.wav", "apple.wav"}, {"apple.wav", "Banana.wav", "cherry.wav"}},
        {"accents beside their letter", {"Fudge.wav", "ecru.wav", "Éclair.wav", "Eclair.wav"},
         {"Eclair.wav", "Éclair.wav", "ecru.wav", "Fudge.wav"}},
        {"WAV before FLAC before M4A", {"c.m4a", "a.flac", "b.wav", "A.WAV", "notes.txt"}, {"A.WAV", "b.wav", "a.flac", "c.m4a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, deleted at the end of the loop body, so no file of one
        // case turns up in the next.
        QTemporaryDir dir;
        // One byte that is no audio is enough, so these listings come from the names alone.
        for (const QString& file : c.files)
            ASSERT_TRUE(write_bytes(dir.filePath(file), "x"));
        QStringList names;
        for (const QString& path : collect_folder_audio_files(dir.path()))
            names << QFileInfo(path).fileName();
        EXPECT_EQ(names, c.expected);
    }
}
