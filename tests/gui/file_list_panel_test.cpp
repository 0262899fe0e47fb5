/*
 * Drives a real FileListPanel through its public calls, its buttons and synthetic Qt events, then
 * compares the row names, the full paths, the logged lines and the info text with exact
 * expectations. The fixture gives a test a fresh temporary folder, a shown panel and a log list
 * that the panel's callback fills; the tests write small audio files and hand their paths to the
 * panel. ScriptedDialogs stands ready before the panel acts, answers file dialogs from a queue and
 * records what was shown. The WindowFileList tests build a whole TonvaleGUI instead, to check how
 * the window passes drops and start arguments to the same list.
 */
#include "file_list_panel.h"

#include "hover_bubble.h"
#include "metadata/wav_metadata.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"
#include "support/scoped_environment.h"
#include "tonvale_gui.h"
#include "window_fixtures.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>
#include <memory>

using namespace tonvale::gui;
using namespace tonvale::gui::testing;
using namespace tonvale::testing;

namespace {

// Row numbers in the tests count from 0 in the list's present order, so an add, a removal, a move
// or a sort changes which file a number means.
class FileListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null
        // panel.
        ASSERT_TRUE(dir.isValid());
        // The callback keeps a pointer to the fixture and appends to logged, so logged must
        // outlive the panel.
        panel = std::make_unique<FileListPanel>([this](const QString& text) { logged << text; });
        panel->resize(400, 300);
        panel->show();
    }

    // Writes real WAV content whatever the name says. A file such as song.mp3 or notes.txt is
    // therefore refused for its name, not for bad data. EXPECT_TRUE is used because ASSERT_TRUE
    // needs a function that returns void; after a failed write the path is still returned and the
    // test goes on.
    QString wav(const QString& name, double seconds = 0.5)
    {
        const QString path = dir.filePath(name);
        SineTone sine;
        sine.seconds = seconds;
        sine.sample_rate = 8000;
        EXPECT_TRUE(write_sine_wav(path, sine, SF_FORMAT_PCM_16)) << path.toStdString();
        return path;
    }

    // Reads the names through the model, in display order, so a check sees what the view is given
    // and not only the stored paths.
    QStringList rows() const
    {
        QStringList names;
        for (int i = 0; i < panel->model().rowCount(); ++i)
            names << panel->model().name_index(i).data().toString();
        return names;
    }

    // Gives -1 when nothing is selected. With several rows selected it gives just the first one
    // the selection model reports, so the tests use it where one row is expected.
    int selected_row() const
    {
        const auto selected = panel->file_listbox->selectionModel()->selectedRows();
        return selected.isEmpty() ? -1 : selected.constFirst().row();
    }

    // Members are destroyed in reverse order: the panel goes first, while the log, the dialogs and
    // the folder with the audio files still exist.
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    QStringList logged;
    std::unique_ptr<FileListPanel> panel;
};

TEST_F(FileListTest, FolderScanTakesWavThenFlacThenM4aAndSaysHowManyWereNew)
{
    QDir(dir.path()).mkdir(QStringLiteral("album"));
    QDir album(dir.filePath(QStringLiteral("album")));
    // The names are chosen so that plain name order (a, b, c) differs from the expected order by
    // type (b.wav, a.flac, c.m4a).
    ASSERT_EQ(ffmpeg_fixture({"-f", "lavfi", "-i", "sine=d=1", album.filePath("a.flac")}), QString());
    wav(QStringLiteral("album/b.wav"), 2.0);
    ASSERT_EQ(make_alac_m4a(album.filePath("c.m4a"), 3.0), QString());
    album.mkdir(QStringLiteral("inner"));
    // A WAV one level down, which must stay out of the result: the scan takes the folder's own
    // files only.
    wav(QStringLiteral("album/inner/d.wav"));
    wav(QStringLiteral("album/notes.txt"));

    panel->add_file_or_folder(album.path());
    EXPECT_EQ(rows(), (QStringList{"b.wav", "a.flac", "c.m4a"}));
    EXPECT_EQ(panel->input_files().value(0), album.filePath("b.wav"));
    EXPECT_EQ(logged, QStringList{"Added 3 file(s) from folder: album\n"});
    // 2 s + 1 s + 3 s, the M4A's length read from its content.
    EXPECT_NEAR(panel->total_duration(), 6.0, 0.1);
    EXPECT_EQ(panel->file_info->text(), "Files: 3 | Duration: 0:00:06");

    // A second scan finds the same three files, adds none of them and still logs its count.
    panel->add_file_or_folder(album.path());
    EXPECT_EQ(rows().size(), 3);
    EXPECT_EQ(logged.value(1), "Added 0 file(s) from folder: album\n");

    // A folder without audio files adds nothing, and says so.
    QDir(dir.path()).mkdir(QStringLiteral("empty"));
    // This message carries the full path, while the "Added" line gives only the folder's name.
    panel->add_file_or_folder(dir.filePath(QStringLiteral("empty")));
    EXPECT_EQ(logged.value(2), QStringLiteral("No WAV, FLAC or M4A files in folder: %1\n").arg(dir.filePath(QStringLiteral("empty"))));
    EXPECT_EQ(rows().size(), 3);
}

TEST_F(FileListTest, SingleFilesByExtensionAndPathText)
{
    const QString upper = wav(QStringLiteral("song.WAV"));
    const QString mp3 = wav(QStringLiteral("song.mp3"));
    // The cases run in order on one list, so count_after is the total so far and not what the one
    // call added. It stays 1 after the first case because each later path is refused.
    struct Case {
        QString path;
        int count_after;
    } cases[] = {
        {upper, 1},                                     // extension in any letter case
        {mp3, 1},                                       // not a type the program takes
        {upper, 1},                                     // the same path text again
        {dir.filePath(QStringLiteral("missing.wav")), 1},  // not there
        {dir.path() + QStringLiteral("/./song.WAV"), 1},   // the same file under another text
        {dir.filePath(QStringLiteral("link.wav")), 1},     // ... and through a link
        {mp3, 1},
    };
    // The case table holds only the link's path; the link itself must exist before the loop, or
    // that case would test a missing file instead.
    ASSERT_TRUE(QFile::link(upper, dir.filePath(QStringLiteral("link.wav"))));
    for (const Case& c : cases) {
        panel->add_file_or_folder(c.path);
        EXPECT_EQ(panel->input_files().size(), c.count_after) << c.path.toStdString();
    }
    // The exact list also proves which refusals are silent: the repeated path text, the
    // unsupported type and the missing file log nothing. Only a file already listed under another
    // path is reported, with the listed path first and the refused one as it was given.
    EXPECT_EQ(logged, (QStringList{QStringLiteral("Skipped (same file as %1): %2/./song.WAV\n").arg(upper, dir.path()),
                                   QStringLiteral("Skipped (same file as %1): %2\n")
                                       .arg(upper, dir.filePath(QStringLiteral("link.wav")))}));
}

#ifndef Q_OS_WIN
// A name that is not UTF-8 cannot be opened through the framework's paths:
// the folder add says so instead of leaving it out in silence.
TEST_F(FileListTest, AFolderNameThatIsNotUtf8IsToldNotLost)
{
    QDir(dir.path()).mkdir(QStringLiteral("album"));
    wav(QStringLiteral("album/a.wav"));
    // The byte 0xE9 opens a three-byte sequence in UTF-8, but a dot follows it, so the name cannot
    // be decoded. The dot also ends the hex escape, as it is no hex digit. The path is kept as raw
    // bytes because a QString could not carry the name unchanged.
    const QByteArray latin1 = QFile::encodeName(dir.filePath(QStringLiteral("album/"))) + "Caf\xe9.wav";
    {
        // Created through the C library, which takes the bytes as they are. The file stays empty,
        // since only its name matters here.
        FILE* file = std::fopen(latin1.constData(), "wb");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    // The folder's own clean-up cannot see the name either.
    const std::shared_ptr<void> unlink_at_end(nullptr, [&latin1](void*) { std::remove(latin1.constData()); });

    panel->add_file_or_folder(dir.filePath(QStringLiteral("album")));

    // The odd name does not stop the scan: a.wav is still added and the count leaves the skipped
    // file out. In the log the undecodable byte appears as a question mark.
    EXPECT_EQ(rows(), QStringList{"a.wav"});
    EXPECT_EQ(logged, (QStringList{"Skipped (file name is not valid UTF-8): Caf?.wav\n",
                                   "Added 1 file(s) from folder: album\n"}));
}
#endif

TEST_F(FileListTest, InfoLineShowsWholeHoursMinutesAndSeconds)
{
    // Fractions are cut off, not rounded: 3725.9 s is 3600 + 120 + 5.9, shown as 1:02:05. Hours
    // have no leading zero and do not wrap into days: 36000 * 12 is 432000 s, which is 120 hours.
    struct Case {
        int files;
        double seconds;
        const char* text;
    } cases[] = {
        {0, 0.0, "Files: 0 | Duration: 0:00:00"},
        {1, 0.4, "Files: 1 | Duration: 0:00:00"},
        {1, 3725.9, "Files: 1 | Duration: 1:02:05"},
        {3, 36000.0 * 12 + 59.99, "Files: 3 | Duration: 120:00:59"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileListPanel::file_info_text(c.files, c.seconds), QString::fromLatin1(c.text));

    // A real file of 1 h 2 min 5.9 s (at a low rate, to stay small).
    const QString path = dir.filePath(QStringLiteral("long.wav"));
    ASSERT_TRUE(write_silence_wav(path, 3725.9, 1000, 1));
    panel->add_file_or_folder(path);
    EXPECT_EQ(panel->file_info->text(), "Files: 1 | Duration: 1:02:05");
}

TEST_F(FileListTest, RemovingKeepsASelectionWhereOneIsLeft)
{
    // Nothing selected: nothing to remove or move, and the buttons say so.
    EXPECT_FALSE(panel->remove_button->isEnabled());
    EXPECT_FALSE(panel->up_button->isEnabled());
    // Calling the method directly passes by the disabled button, so the method itself must cope
    // with an empty selection, and do so without a dialog.
    panel->remove_selected();
    EXPECT_TRUE(dialogs.shown.isEmpty());

    panel->add_file_or_folder(wav(QStringLiteral("only.wav"), 1.0));
    // Making a row current also selects it in this view; the removal below relies on that.
    panel->file_listbox->setCurrentIndex(panel->model().name_index(0));
    panel->remove_selected();
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_EQ(selected_row(), -1);
    EXPECT_EQ(panel->file_info->text(), "Files: 0 | Duration: 0:00:00");
    // Compared exactly, with no tolerance: an empty list has to give 0.0 itself, not a small
    // remainder left by subtraction.
    EXPECT_EQ(panel->total_duration(), 0.0);

    for (const char* name : {"1.wav", "2.wav", "3.wav"})
        panel->add_file_or_folder(wav(QString::fromLatin1(name)));
    // Row 2 is the last one, so after the removal no row has that number and the selection falls
    // back to row 1.
    panel->file_listbox->setCurrentIndex(panel->model().name_index(2));
    panel->remove_selected();
    EXPECT_EQ(rows(), (QStringList{"1.wav", "2.wav"}));
    EXPECT_EQ(selected_row(), 1);  // the new last row
    panel->file_listbox->setCurrentIndex(panel->model().name_index(0));
    EXPECT_TRUE(panel->remove_button->isEnabled());
    panel->remove_selected();
    EXPECT_EQ(rows(), QStringList{"2.wav"});
    EXPECT_EQ(selected_row(), 0);  // the row that took its place

    // Every selected row goes at once.
    for (const char* name : {"4.wav", "5.wav", "6.wav"})
        panel->add_file_or_folder(wav(QString::fromLatin1(name)));
    // The Select flag below adds to what is selected already, so the old selection has to go
    // first.
    panel->file_listbox->clearSelection();
    for (const int row : {0, 2, 3})
        panel->file_listbox->selectionModel()->select(panel->model().name_index(row), QItemSelectionModel::Select);
    // The list is 2, 4, 5, 6 and rows 0, 2 and 3 are marked, which leaves 4.wav. The numbers refer
    // to the list before the removal: taking rows out from the top with unadjusted numbers would
    // remove 2.wav, then 6.wav, and leave 5.wav behind.
    panel->remove_selected();
    EXPECT_EQ(rows(), QStringList{"4.wav"});
}

TEST_F(FileListTest, MovingSwapsWithTheNeighbourAndStopsAtTheEnds)
{
    panel->move_up();
    EXPECT_TRUE(dialogs.shown.isEmpty());
    for (const char* name : {"1.wav", "2.wav", "3.wav"})
        panel->add_file_or_folder(wav(QString::fromLatin1(name)));
    const QStringList paths = panel->input_files();

    // The first row moved up and the last row moved down must both leave the order as it was,
    // without wrapping round.
    panel->file_listbox->setCurrentIndex(panel->model().name_index(0));
    panel->move_up();
    panel->file_listbox->setCurrentIndex(panel->model().name_index(2));
    panel->move_down();
    EXPECT_EQ(panel->input_files(), paths);

    panel->file_listbox->setCurrentIndex(panel->model().name_index(1));
    panel->move_up();
    EXPECT_EQ(rows(), (QStringList{"2.wav", "1.wav", "3.wav"}));
    // Names and full paths are checked side by side, since a swap must move the path together with
    // the text of its row.
    EXPECT_EQ(panel->input_files(), (QStringList{paths[1], paths[0], paths[2]}));
    EXPECT_EQ(selected_row(), 0);
    // No row is selected anew between these calls, so the second one works only if the selection
    // follows 2.wav: 2, 1, 3 becomes 1, 2, 3 and then 1, 3, 2.
    panel->move_down();
    panel->move_down();
    EXPECT_EQ(rows(), (QStringList{"1.wav", "3.wav", "2.wav"}));
    EXPECT_EQ(selected_row(), 2);
    EXPECT_TRUE(dialogs.shown.isEmpty());

    // A selection of several rows moves as a block, and stops at the end.
    panel->file_listbox->clearSelection();
    panel->file_listbox->selectionModel()->select(panel->model().name_index(1), QItemSelectionModel::Select);
    panel->file_listbox->selectionModel()->select(panel->model().name_index(2), QItemSelectionModel::Select);
    panel->move_up();
    EXPECT_EQ(rows(), (QStringList{"3.wav", "2.wav", "1.wav"}));
    // The block already touches the top. If its rows moved one by one, 3.wav would stay and 2.wav
    // would swap with it, turning the block round to 2, 3, 1.
    panel->move_up();
    EXPECT_EQ(rows(), (QStringList{"3.wav", "2.wav", "1.wav"}));
    panel->move_down();
    EXPECT_EQ(rows(), (QStringList{"1.wav", "3.wav", "2.wav"}));
}

// Every change of the list can be undone and redone: adding, removing,
// clearing, moving and sorting.
TEST_F(FileListTest, EveryChangeCanBeUndoneAndRedone)
{
    EXPECT_FALSE(panel->can_undo());
    panel->add_file_or_folder(wav(QStringLiteral("b 10.wav")));
    panel->add_file_or_folder(wav(QStringLiteral("b 9.wav")));
    panel->add_file_or_folder(wav(QStringLiteral("a.wav")));
    const QStringList added = rows();
    panel->sort_by_name();
    // Numbers inside names compare by value: 9 comes before 10, though as plain text "b 10" would
    // come first because '1' sorts before '9'.
    EXPECT_EQ(rows(), (QStringList{"a.wav", "b 9.wav", "b 10.wav"}));
    panel->file_listbox->setCurrentIndex(panel->model().name_index(0));
    panel->move_down();
    EXPECT_EQ(rows(), (QStringList{"b 9.wav", "a.wav", "b 10.wav"}));
    panel->file_listbox->setCurrentIndex(panel->model().name_index(2));
    panel->remove_selected();
    panel->clear_files();
    // Newest first: states[0] is the list as it stands now and states[i] the list after i undos.
    // Three adds, a sort, a move, a removal and a clear make seven steps, hence eight states.
    const std::vector<QStringList> states{
        {},
        {"b 9.wav", "a.wav"},
        {"b 9.wav", "a.wav", "b 10.wav"},
        {"a.wav", "b 9.wav", "b 10.wav"},
        added,
        {"b 10.wav", "b 9.wav"},
        {"b 10.wav"},
        {},
    };
    for (std::size_t i = 1; i < states.size(); ++i) {
        panel->undo();
        EXPECT_EQ(rows(), states[i]) << "undo " << i;
    }
    // Seven undos must use up the history exactly, so selecting a row in between may not have been
    // recorded as a step.
    EXPECT_FALSE(panel->can_undo());
    // The index is lowered in the condition, before the body runs: it starts at 7, the body sees 6
    // down to 0, and the unsigned value is not used after it wraps.
    for (std::size_t i = states.size() - 1; i-- > 0;) {
        panel->redo();
        EXPECT_EQ(rows(), states[i]) << "redo " << i;
    }
    EXPECT_FALSE(panel->can_redo());
    // The info line follows the list it shows.
    panel->undo();
    // Undoing the clear brings back two files of 0.5 s each, which makes one second.
    EXPECT_EQ(panel->file_info->text(), "Files: 2 | Duration: 0:00:01");
}

// Sorting by track number takes the tags' disc and track, then the name;
// two files of one name show their folder, dimmed, after it.
TEST_F(FileListTest, SortingByTrackNumberAndNamesThatRepeat)
{
    // Empty arguments leave the tag out altogether instead of writing an empty one, which is how
    // x.wav comes to have neither disc nor track.
    auto tagged = [&](const QString& name, const QString& disc, const QString& track) {
        const QString path = wav(name);
        tonvale::TrackMetadata tags;
        if (!disc.isEmpty())
            tags.texts[QStringLiteral("discnumber")] = disc;
        if (!track.isEmpty())
            tags.texts[QStringLiteral("tracknumber")] = track;
        EXPECT_TRUE(tonvale::_write_id3v2_to_wav(path, tags));
        return path;
    };
    panel->add_file_or_folder(tagged("z.wav", "1", "2/12"));
    panel->add_file_or_folder(tagged("y.wav", "2", "1"));
    panel->add_file_or_folder(tagged("x.wav", "", ""));
    panel->add_file_or_folder(tagged("w.wav", "1", "1"));
    // As (disc, track) the files are z (1, 2), y (2, 1) and w (1, 1). The disc decides first, so
    // y.wav follows z.wav in spite of its lower track; "2/12" counts as track 2, and x.wav without
    // numbers goes last.
    panel->sort_by_track_number();
    EXPECT_EQ(rows(), (QStringList{"w.wav", "z.wav", "y.wav", "x.wav"}));

    ASSERT_TRUE(QDir(dir.path()).mkpath("Disc 2"));
    const QString twin = QDir(dir.path()).filePath("Disc 2/w.wav");
    SineTone sine;
    sine.seconds = 0.2;
    sine.sample_rate = 8000;
    ASSERT_TRUE(write_sine_wav(twin, sine, SF_FORMAT_PCM_16));
    // The same name in another folder is a different file, so it is added. It lands at the end, in
    // row 4, as an earlier sort is not applied to later additions.
    panel->add_file_or_folder(twin);
    // Both rows named w.wav get a folder, the one listed earlier too; z.wav in row 1 has a name of
    // its own and gets none.
    EXPECT_EQ(panel->suffix_of_row(0), QDir::toNativeSeparators(dir.path()));
    EXPECT_EQ(panel->suffix_of_row(4), QDir::toNativeSeparators(QDir(dir.path()).filePath("Disc 2")));
    EXPECT_EQ(panel->suffix_of_row(1), QString());
}

TEST_F(FileListTest, RowBubbleShowsTheHoveredRowsOwnPath)
{
    // A file is added and cleared first so that leftovers would show: if old.wav still counted,
    // row 1 would give the path of first.wav instead of second.wav.
    panel->add_file_or_folder(wav(QStringLiteral("old.wav")));
    panel->clear_files();
    EXPECT_EQ(panel->file_info->text(), "Files: 0 | Duration: 0:00:00");
    const QString first = wav(QStringLiteral("first.wav"));
    const QString second = wav(QStringLiteral("second.wav"));
    panel->add_file_or_folder(first);
    panel->add_file_or_folder(second);

    ListboxToolTip* tip = panel->listbox_tooltip;
    // visualRect answers in viewport coordinates, which is also what on_motion is given; only the
    // bubble's own position is in screen coordinates.
    const QRect row1 = panel->file_listbox->visualRect(panel->file_listbox->model()->index(1, 0));
    tip->on_motion(row1.center());
    // Has to be fatal, because the lines after it dereference the bubble.
    ASSERT_TRUE(tip->tooltip_window);
    EXPECT_EQ(tip->tooltip_window->text(), second);
    EXPECT_EQ(tip->current_index, 1);
    EXPECT_TRUE(tip->tooltip_window->isVisible());
    const QPoint expected = panel->file_listbox->viewport()->mapToGlobal(row1.center()) + QPoint(15, 15);
    EXPECT_EQ(tip->tooltip_window->pos(), expected);

    // Within the row the bubble stays where it is.
    HoverBubble* bubble = tip->tooltip_window;
    tip->on_motion(row1.center() + QPoint(20, 1));
    // Comparing pointers shows that the bubble was kept, not closed and built again at the new
    // place.
    EXPECT_EQ(tip->tooltip_window, bubble);

    // A point well below the last of the two rows, where the list has no item: the bubble goes and
    // the index returns to -1.
    tip->on_motion(QPoint(5, row1.bottom() + 3 * row1.height()));
    EXPECT_FALSE(tip->tooltip_window);
    EXPECT_EQ(tip->current_index, -1);

    // Rows that change take the bubble with them: it would name a file
    // that is gone.
    tip->on_motion(row1.center());
    ASSERT_TRUE(tip->tooltip_window);
    panel->file_listbox->setCurrentIndex(panel->model().name_index(1));
    panel->remove_selected();
    EXPECT_FALSE(tip->tooltip_window);
    panel->undo();

    // Through the real events: a move onto row 0, then leaving the list.
    const QRect row0 = panel->file_listbox->visualRect(panel->file_listbox->model()->index(0, 0));
    QMouseEvent move(QEvent::MouseMove, QPointF(row0.center()), QPointF(panel->file_listbox->viewport()->mapToGlobal(row0.center())),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // sendEvent delivers at once, so the result can be checked without running an event loop. The
    // viewport is the target because an item view receives its mouse events there.
    QCoreApplication::sendEvent(panel->file_listbox->viewport(), &move);
    ASSERT_TRUE(tip->tooltip_window);
    EXPECT_EQ(tip->tooltip_window->text(), first);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(panel->file_listbox->viewport(), &leave);
    EXPECT_FALSE(tip->tooltip_window);
}

TEST_F(FileListTest, DropsAddFilesAndFoldersInTheOrderGiven)
{
    // The space is percent-encoded in the URL form, so this path comes back right only if the drop
    // decodes it to a local path.
    const QString spaced = wav(QStringLiteral("my song.wav"));
    const QString flac = dir.filePath(QStringLiteral("z.flac"));
    ASSERT_EQ(ffmpeg_fixture({"-f", "lavfi", "-i", "sine=d=0.5", flac}), QString());
    QDir(dir.path()).mkdir(QStringLiteral("folder"));
    wav(QStringLiteral("folder/in folder.wav"));

    // The events below hold only a pointer to this object, so it must live until both have been
    // delivered.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(flac), QUrl::fromLocalFile(spaced),
                  QUrl::fromLocalFile(dir.filePath(QStringLiteral("folder"))), QUrl(QStringLiteral("https://example.org/x.wav"))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(panel->file_listbox->viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Drops reach a list through its viewport, as a file manager's drag does.
    QCoreApplication::sendEvent(panel->file_listbox->viewport(), &drop);
    // The given order wins here: z.flac stays before the WAV, unlike in a folder scan. The web
    // address is passed over without spoiling the rest of the drop.
    EXPECT_EQ(rows(), (QStringList{"z.flac", "my song.wav", "in folder.wav"}));
    EXPECT_EQ(panel->input_files().value(1), spaced);
    EXPECT_TRUE(drop.isAccepted());
}

// A drop anywhere on the window adds to the list; the log pane takes none
// as text.
TEST(WindowFileList, DropsOnTheWholeWindowJoinTheList)
{
    // Declared before scoped and the window, so the folder is removed only after both are gone.
    QTemporaryDir program_dir;
    tonvale::testing::ScopedProgramDirectory scoped(program_dir.path());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("dropped.wav"));
    ASSERT_TRUE(write_sine_wav(path, {.seconds = 0.3, .sample_rate = 8000}, SF_FORMAT_PCM_16));
    TonvaleGUI window({{}, 4});
    // Qt offers a drag to the nearest widget under the pointer that accepts drops. A text pane and
    // its viewport are separate widgets, so both must decline for a drop over the log to reach the
    // window.
    EXPECT_FALSE(ui(window).log_text->acceptDrops());
    EXPECT_FALSE(ui(window).log_text->viewport()->acceptDrops());
    EXPECT_TRUE(window.acceptDrops());
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Sent to the window itself and not to the list's viewport, so the window's own handlers are
    // what is tested.
    QCoreApplication::sendEvent(&window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    EXPECT_EQ(window.input_files(), QStringList{path});
}

TEST_F(FileListTest, AddFilesDialogKeepsItsOrderAndIgnoresOtherTypes)
{
    const QString a = wav(QStringLiteral("a.wav"));
    const QString b = wav(QStringLiteral("b.wav"));
    // One entry answers one dialog. c.txt holds valid WAV data, so the name alone keeps it out,
    // even when the user picks it by hand.
    dialogs.file_choices.push_back({b, wav(QStringLiteral("c.txt")), a});
    panel->add_files_button->click();
    EXPECT_EQ(rows(), (QStringList{"b.wav", "a.wav"}));
    // The queue is empty by now, which counts as a cancelled dialog: the list stays as it was, yet
    // the dialog is still recorded as shown.
    panel->add_files();  // cancelled
    EXPECT_EQ(rows().size(), 2);
    EXPECT_EQ(dialogs.shown, (QStringList{"open_files|Select Audio Files", "open_files|Select Audio Files"}));
}

TEST(WindowFileList, StartFollowsTheListAndArgumentsAreAddedAtStart)
{
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    SineTone sine;
    sine.seconds = 0.5;
    const QString song = dir.filePath(QStringLiteral("song.wav"));
    ASSERT_TRUE(write_sine_wav(song, sine));
    QDir(dir.path()).mkdir(QStringLiteral("album"));
    ASSERT_TRUE(write_sine_wav(dir.filePath(QStringLiteral("album/x.wav")), sine));

    // Files and folders may be mixed; the folder is replaced by its audio files at its place in
    // the order.
    TonvaleGUI window({{song, dir.filePath(QStringLiteral("album"))}, 4});
    EXPECT_EQ(window.input_files(), (QStringList{song, dir.filePath(QStringLiteral("album/x.wav"))}));
    EXPECT_TRUE(ui(window).start_button->isEnabled());
    EXPECT_FALSE(ui(window).cancel_button->isEnabled());
    ui(window).file_list->clear_files();
    EXPECT_FALSE(ui(window).start_button->isEnabled());
    // Called directly, past the disabled button, so the method has to check for an empty list
    // itself. The exact list of dialogs also shows that adding the start arguments opened none.
    window.start_processing();
    EXPECT_EQ(dialogs.shown, QStringList{"warning|No Files|Please add audio files first."});
}

}  // namespace
