/*
 * Checks the ALAC stage that follows unification, from choosing one album folder for the run,
 * through parallel encoding, to the counts and the printed report. Most tests build SavedFile
 * records over small tagged WAV files and pass them either to the conversion pass or to the
 * engine's final step, which first tests the encoder and runs only once per engine. Results are
 * read from three places: the returned counts, the folders on disk and the captured text. The
 * counts alone do not tell a cancelled run from a folder that could not be made, as both give {0,
 * 0}.
 */
#include "conversion/alac_pass.h"

#include "base/output_sink.h"
#include "engine/tonvale.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <taglib/mp4file.h>

#include <optional>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// With QDir::Dirs the list leaves out the WAV files that lie beside the album folder in the same
// output folder.
QStringList entries(const QString& folder, QDir::Filters filters = QDir::AllEntries)
{
    return QDir(folder).entryList(filters | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// An engine over the real FFmpeg with unified files written into
// `output_dir`, a private system temporary folder and the printed text.
class AlacPassRun : public ::testing::Test {
protected:
    QTemporaryDir program_root;
    QTemporaryDir work;
    QTemporaryDir system_temp;
    ScopedProgramDirectory program_dir{program_root.path()};
    ScopedEnvironmentVariable tmpdir{"TMPDIR", system_temp.path()};
    std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
    ScopedOutputSink sink{capture};
    QString output_dir = work.filePath(QStringLiteral("output_unified"));

    // A unified file, tagged with `album` (and a title) when there is one.
    SavedFile unified(const QString& name, const std::optional<QString>& album = std::nullopt)
    {
        SavedFile record;
        record.file_name = name;
        record.output_filename = name;
        record.output_path = QDir(output_dir).filePath(name);
        EXPECT_TRUE(QDir().mkpath(output_dir));
        // The record counts as successful only if its WAV was really written.
        record.success = write_sine_wav(record.output_path,
                                        {.frequency = 440, .seconds = 0.3, .sample_rate = 44100}, SF_FORMAT_PCM_16);
        // No album means no tags at all, while an album of spaces is still written as a tag. The
        // tests treat these as two different inputs.
        if (album) {
            TrackMetadata metadata;
            // The title keeps the suffix: "Café_unified.wav" gets "Café_unified", so a test can
            // tell which source a converted file came from.
            metadata.texts = {{"album", *album}, {"title", QFileInfo(name).completeBaseName()}};
            EXPECT_TRUE(_write_id3v2_to_wav(record.output_path, metadata));
        }
        return record;
    }

    // Has no output path and no file on disk, as for an input that never got through processing.
    SavedFile failed_record(const QString& name)
    {
        SavedFile record;
        record.file_name = name;
        record.error = QStringLiteral("Audio processing failed: disk full");
        return record;
    }
};

}  // namespace

TEST_F(AlacPassRun, AlbumNameIsTheTrimmedTag)
{
    // Three outcomes to keep apart: a trimmed name, an empty string for a tag that holds only
    // spaces, and no value for a file without the tag.
    const Tonvale engine({.verbose = false});
    EXPECT_EQ(engine.get_album_name_from_metadata(unified("a.wav", QStringLiteral("  Best Of \t")).output_path),
              QStringLiteral("Best Of"));
    EXPECT_EQ(engine.get_album_name_from_metadata(unified("b.wav", QStringLiteral("   ")).output_path), QString(""));
    EXPECT_EQ(engine.get_album_name_from_metadata(unified("c.wav").output_path), std::nullopt);
}

// The album's name is used only when all converted files agree on it. Names are compared after
// cleaning, so "A/B" and "A:B" agree on "A_B", but letter case counts. A file without an album, a
// blank one or "Unknown_Album" sends the whole run to "alac".
TEST_F(AlacPassRun, OneFolderPerRunNamedAfterTheAlbumOrAlac)
{
    using Albums = std::vector<std::optional<QString>>;
    // Characters that cannot stand in a name each become "_": "AC/DC: Live?" gives "AC_DC_ Live_".
    // A device name gets its "_" before the first dot, so "COM1.Live" becomes "COM1_.Live".
    const struct {
        Albums albums;
        const char* folder;
    } cases[] = {
        {{"Best Of", "Best Of"}, "Best Of"},
        {{"AC/DC: Live?"}, "AC_DC_ Live_"},
        {{"A/B", "A:B"}, "A_B"},
        {{"  Best Of ", "Best Of"}, "Best Of"},
        {{"Best Of", "best of"}, "alac"},
        {{"Best Of", "Greatest Hits"}, "alac"},
        {{"Best Of", std::nullopt}, "alac"},
        {{std::nullopt, std::nullopt}, "alac"},
        {{"   "}, "alac"},
        {{"Unknown_Album"}, "alac"},
        {{"Unknown_Album", std::nullopt}, "alac"},
        {{".."}, "__"},
        // Names every file system takes: no trailing dot or space, no
        // control character, no device name.
        {{"Live_2024__. "}, "Live_2024__"},
        {{"A\x01" "B"}, "A_B"},
        {{"A\x7f" "B\x1f"}, "A_B_"},
        {{"con"}, "con_"},
        {{"COM1.Live"}, "COM1_.Live"},
    };
    for (const auto& c : cases) {
        // Cases share one output folder, so the last case's album folder has to go or it would
        // appear in this one's listing.
        QDir(output_dir).removeRecursively();
        capture->clear();
        std::vector<SavedFile> records;
        QStringList expected_files;
        for (size_t i = 0; i < c.albums.size(); ++i) {
            records.push_back(unified(QStringLiteral("T%1_unified.wav").arg(i), c.albums[i]));
            expected_files << QStringLiteral("T%1.m4a").arg(i);
        }
        // A failed record has no album, yet it must neither push the run to "alac" nor count as a
        // failed conversion.
        records.push_back(failed_record(QStringLiteral("Broken.wav")));

        // Four workers are allowed, but the cases have one or two files, and the heading must show
        // no more threads than files.
        const int n = static_cast<int>(c.albums.size());
        EXPECT_EQ(create_album_folders_and_convert_to_alac(records, output_dir, {.workers = 4}), (AlacCounts{n, 0}))
            << c.folder;

        const QString folder = QString::fromUtf8(c.folder);
        EXPECT_EQ(entries(output_dir, QDir::Dirs), QStringList{folder}) << c.folder;
        EXPECT_EQ(entries(QDir(output_dir).filePath(folder)), expected_files) << c.folder;
        // Only the start is compared; the lines for the single files come after it.
        EXPECT_TRUE(capture->text().startsWith(QStringLiteral("Converting to ALAC... (Parallel: %1 threads)\n"
                                                              "Album folder: %2\n\n")
                                                   .arg(n)
                                                   .arg(folder)))
            << capture->text().toStdString();
    }
}

TEST_F(AlacPassRun, RunsOnceWithTagsInTheAlbumFolder)
{
    Tonvale engine({.verbose = false});
    engine.max_workers = 8;  // no run yet, so the pass falls back on it
    const std::vector<SavedFile> records{unified(QString::fromUtf8("Café_unified.wav"), QStringLiteral("Best Of")),
                                         failed_record(QStringLiteral("Broken.wav")),
                                         unified(QStringLiteral("Live (Encore)_unified.wav"), QStringLiteral("Best Of")),
                                         unified(QStringLiteral("Plain_2_unified.wav"), QStringLiteral("Best Of"))};

    // The pass has three files to encode. The failed record is in neither count, and the eight
    // workers come down to three.
    EXPECT_EQ(engine.perform_final_alac_conversion(records, output_dir), (AlacCounts{3, 0}));
    const QString text = capture->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("\n【STEP 3】 ALAC Conversion...\n\n"
                                               "Testing conversion capability... OK\n"
                                               "Converting to ALAC... (Parallel: 3 threads)\n"
                                               "Album folder: Best Of\n\n")))
        << text.toStdString();
    // Conversions may finish in any order, so each line is looked for on its own. Sizes depend on
    // the encoder, so only their form with one decimal is fixed. The names go into a pattern,
    // hence the escaped brackets.
    for (const char* line : {"  Converting: Café_unified.wav -> Café.m4a", "  Converting: Live \\(Encore\\)_unified.wav -> "
                             "Live \\(Encore\\).m4a", "  Converting: Plain_2_unified.wav -> Plain_2.m4a"})
        EXPECT_TRUE(QRegularExpression(QStringLiteral("\n%1 \\(\\d+\\.\\dMB\\) \\[OK\\]\n").arg(QString::fromUtf8(line)))
                        .match(text)
                        .hasMatch())
            << line << "\n" << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n\nSuccessfully converted 3 files with metadata preservation\n")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("[FAILED]")));

    const QString album = QDir(output_dir).filePath(QStringLiteral("Best Of"));
    EXPECT_EQ(entries(album), (QStringList{QString::fromUtf8("Café.m4a"), "Live (Encore).m4a", "Plain_2.m4a"}));
    TagLib::MP4::File m4a(TagLibFileName(QDir(album).filePath(QString::fromUtf8("Café.m4a"))), false);
    ASSERT_TRUE(m4a.isValid() && m4a.tag());
    EXPECT_EQ(QString::fromStdString(m4a.tag()->album().to8Bit(true)), QStringLiteral("Best Of"));
    EXPECT_EQ(QString::fromStdString(m4a.tag()->title().to8Bit(true)), QString::fromUtf8("Café_unified"));
    EXPECT_EQ(entries(system_temp.path()), QStringList()) << "no test tone or ASCII copy left behind";

    capture->clear();
    // A repeated call gives no value instead of zero counts, so a caller can tell "already done"
    // from "nothing converted".
    EXPECT_EQ(engine.perform_final_alac_conversion(records, output_dir), std::nullopt);
    EXPECT_EQ(capture->text(), QStringLiteral("[ALAC] ALAC conversion already completed, skipping duplicate execution.\n"));
}

TEST_F(AlacPassRun, FailedEncoderTestUsesUpTheStage)
{
    Tonvale engine({.verbose = false});
    const std::vector<SavedFile> records{unified(QStringLiteral("A_unified.wav"), QStringLiteral("Best Of")),
                                         failed_record(QStringLiteral("B.wav"))};
    {
        QTemporaryDir fake_root;
        write_script(fake_root.path(), QStringLiteral("ffmpeg"), QStringLiteral("echo \"Unknown encoder 'alac'\" >&2\nexit 1"));
        ScopedProgramDirectory fake(fake_root.path());
        // When the encoder test fails, all records count as failed, including the one that already
        // was: two here, whereas a normal run leaves such a record out.
        EXPECT_EQ(engine.perform_final_alac_conversion(records, output_dir), (AlacCounts{0, 2}));
    }
    EXPECT_EQ(capture->text(), QStringLiteral("\n【STEP 3】 ALAC Conversion...\n\n"
                                              "Testing conversion capability... FAILED\n"
                                              "[ALAC TEST] Error: Unknown encoder 'alac'\n"
                                              "[ALAC] Warning: ALAC conversion test failed. Skipping ALAC conversion.\n"));
    // The encoder test comes before the album folder is made, so a failed test leaves no folder
    // behind.
    EXPECT_EQ(entries(output_dir, QDir::Dirs), QStringList());

    capture->clear();
    EXPECT_EQ(engine.perform_final_alac_conversion(records, output_dir), std::nullopt);
    EXPECT_EQ(capture->text(), QStringLiteral("[ALAC] ALAC conversion already completed, skipping duplicate execution.\n"));
}

TEST_F(AlacPassRun, AtMostFourEncodersAndFailuresAreCounted)
{
    Tonvale engine({.verbose = false});
    // Six files and eight workers would allow six threads; the heading below must still say four.
    engine.dynamic_workers = 8;
    std::vector<SavedFile> records;
    for (int i = 0; i < 5; ++i)
        records.push_back(unified(QStringLiteral("T%1_unified.wav").arg(i)));
    SavedFile empty = unified(QStringLiteral("Empty_unified.wav"));
    // Emptied only after the record was made, so the record still says success and the file
    // reaches the worker, which has to refuse it.
    ASSERT_TRUE(write_bytes(empty.output_path, {}));
    records.push_back(empty);

    EXPECT_EQ(engine.perform_final_alac_conversion(records, output_dir), (AlacCounts{5, 1}));
    const QString text = capture->text();
    EXPECT_TRUE(text.contains(QStringLiteral("\nConverting to ALAC... (Parallel: 4 threads)\nAlbum folder: alac\n\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\n  Converting: Empty_unified.wav -> Empty.m4a [FAILED]\n")));
    EXPECT_EQ(text.count(QStringLiteral("[OK]")), 5);
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n\nSuccessfully converted 5 files with metadata preservation\n"
                                             "[ALAC] Failed conversions: 1 files\n")))
        << text.toStdString();
    // The failed file leaves no entry in the folder, not even an empty one.
    EXPECT_EQ(entries(QDir(output_dir).filePath(QStringLiteral("alac"))).size(), 5);
}

TEST_F(AlacPassRun, CancelStopsAtTheNextCompletedConversion)
{
    // The callback asks to cancel from the start. The heading is still printed, because the
    // request is noticed only once a conversion completes.
    Tonvale engine({.verbose = false, .cancel_callback = [] { return true; }});
    engine.dynamic_workers = 1;
    const std::vector<SavedFile> records{unified("A_unified.wav"), unified("B_unified.wav"), unified("C_unified.wav")};

    // A conversion that has finished by the time the cancel is noticed is in neither count.
    EXPECT_EQ(engine.perform_final_alac_conversion(records, output_dir), (AlacCounts{0, 0}));
    const QString text = capture->text();
    EXPECT_TRUE(text.endsWith(QStringLiteral("Album folder: alac\n\n"
                                             "  ALAC conversion cancelled by user\n"
                                             "\nSuccessfully converted 0 files with metadata preservation\n")))
        << text.toStdString();
    // How many encodings were already under way depends on timing, so the test asks only that not
    // all three files were made.
    EXPECT_LT(entries(QDir(output_dir).filePath(QStringLiteral("alac"))).size(), 3);
}

TEST_F(AlacPassRun, FolderThatCannotBeMadeEndsThePass)
{
    Tonvale engine({.verbose = false});
    const std::vector<SavedFile> records{unified("A_unified.wav", QStringLiteral("Best Of"))};
    // A plain file already has the album folder's name, so the folder cannot be created.
    ASSERT_TRUE(write_bytes(QDir(output_dir).filePath(QStringLiteral("Best Of")), "a file, not a folder"));

    // Calls the pass directly, so there is no stage heading and no encoder test. The files are not
    // counted as failed, as none was tried.
    EXPECT_EQ(engine.create_album_folders_and_convert_to_alac(records, output_dir), (AlacCounts{0, 0}));
    EXPECT_TRUE(capture->text().startsWith(QStringLiteral("  Error creating folder Best Of: "))) << capture->text().toStdString();
    // A single line end shows that the pass stopped at the error and printed neither heading nor
    // summary.
    EXPECT_EQ(capture->text().count(QLatin1Char('\n')), 1);
}

TEST(AlbumFolderName, LongNamesAreShortenedOnACharacterBoundary)
{
    // The limit is in bytes of UTF-8, not in characters. "é" takes two bytes, so 127 of them make
    // 254, and one more would make 256, over the 255 that common file systems allow. A cut at
    // exactly 255 would split a character.
    const QString name = album_folder_name(QString::fromUtf8("é").repeated(200));
    EXPECT_EQ(name, QString::fromUtf8("é").repeated(127));
}
