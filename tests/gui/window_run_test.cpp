#include "tonvale_gui.h"

#include "file_list_panel.h"
#include "log_font.h"
#include "loudness_chart.h"
#include "setting_row.h"
#include "settings_panel.h"
#include "base/audio_file.h"
#include "metadata/loudness_tags.h"
#include "support/audio_fixtures.h"
#include "support/ffmpeg_fixtures.h"
#include "support/recording_host.h"
#include "support/scoped_environment.h"
#include "window_fixtures.h"

#include <gtest/gtest.h>

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QShortcut>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <set>
#include <mutex>
#include <map>

#include <thread>

using namespace tonvale;
using namespace tonvale::gui;
using namespace tonvale::gui::testing;
using namespace tonvale::testing;

namespace {

TEST(LogQueue, KeepsEachWritersOrderAndTheWindowIgnoresUnknownKinds)
{
    LogQueue queue;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&queue, w] {
            for (int i = 0; i < 500; ++i)
                queue.put_log(QStringLiteral("%1:%2").arg(w).arg(i));
        });
    for (auto& writer : writers)
        writer.join();
    int next[4] = {0, 0, 0, 0};
    int taken = 0;
    while (auto message = queue.take()) {
        const QStringList parts = message->text.split(QLatin1Char(':'));
        const int w = parts[0].toInt();
        EXPECT_EQ(parts[1].toInt(), next[w]++);
        ++taken;
    }
    EXPECT_EQ(taken, 2000);

    QTemporaryDir program_dir;
    ScopedProgramDirectory scoped(program_dir.path());
    ScriptedDialogs dialogs;
    TonvaleGUI window({{}, 4});
    ui(window).log_text->clear();
    window.log_queue.put({QStringLiteral("bogus"), QStringLiteral("never shown"), {}, {}});
    window.log("one ");
    window.log_queue.put_message(QStringLiteral("notice"), QStringLiteral("T"), QStringLiteral("ignored kind"));
    window.log_queue.put_status(QStringLiteral("Somewhere"));
    window.log("two\n");
    window.process_log_queue();
    EXPECT_EQ(ui(window).log_text->toPlainText(), "one two\n");
    EXPECT_EQ(window.status_text(), "Somewhere");
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

// Text queued before a status, a dialog or the run's completion is in the
// pane when they reach the window: a dialog never shows before the lines
// that lead to it.
TEST(LogQueue, TextBeforeAStatusADialogOrTheEndIsShownFirst)
{
    QTemporaryDir program_dir;
    ScopedProgramDirectory scoped(program_dir.path());
    ScriptedDialogs dialogs;
    TonvaleGUI window({{}, 4});
    ui(window).log_text->clear();
    QStringList seen;  // what the pane held at each event
    dialogs.on_show = [&](const QString&) { seen << "dialog:" + ui(window).log_text->toPlainText(); };
    QObject::connect(&window, &TonvaleGUI::status_changed,
                     [&](const QString&) { seen << "status:" + ui(window).log_text->toPlainText(); });
    struct EnabledWatch : QObject {
        std::function<void()> changed;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::EnabledChange)
                changed();
            return false;
        }
    } watch;
    watch.changed = [&] { seen << "buttons:" + ui(window).log_text->toPlainText(); };
    // As during a run, for the completion to end.
    ui(window).cancel_button->setEnabled(true);
    ui(window).cancel_button->installEventFilter(&watch);

    window.log_queue.put_log("one\n");
    window.log_queue.put_status("Working");
    window.log_queue.put_log("two\n");
    window.log_queue.put_message("info", "T", "text");
    window.log_queue.put_log("three\n");
    window.log_queue.put_complete();
    window.process_log_queue();
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen[0], "status:one\n");
    EXPECT_EQ(seen[1], "dialog:one\ntwo\n");
    EXPECT_EQ(seen.last(), "buttons:one\ntwo\nthree\n");
}

// An album of one WAV and two FLAC files in a folder of its own, a program
// folder without settings, and a temporary folder of the test's own.
class WindowRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(album.isValid());
        SineTone sine;
        sine.seconds = 3.0;
        sine.sample_rate = 44100;
        sine.peak_dbfs = -12.0;
        ASSERT_TRUE(write_sine_wav(album.filePath("a.wav"), sine, SF_FORMAT_PCM_16));
        ASSERT_EQ(ffmpeg_fixture({"-f", "lavfi", "-i", "sine=f=300:d=3", "-af", "volume=-6dB",
                                  album.filePath("b.flac")}),
                  QString());
        ASSERT_EQ(ffmpeg_fixture({"-f", "lavfi", "-i", "sine=f=2000:d=3", "-af", "volume=-20dB",
                                  album.filePath("c.flac")}),
                  QString());
        files = {album.filePath("a.wav"), album.filePath("b.flac"), album.filePath("c.flac")};
    }

    std::unique_ptr<TonvaleGUI> open_window()
    {
        auto window = std::make_unique<TonvaleGUI>(WindowOptions{files, 2});
        window->process_log_queue();
        return window;
    }

    // Starts a run and waits until its thread has ended and the window has
    // handled everything it queued.
    void run(TonvaleGUI& window, const std::function<void()>& meanwhile = {})
    {
        bool finished = false;
        const auto connection = QObject::connect(&window, &TonvaleGUI::run_finished, [&] { finished = true; });
        window.start_processing();
        if (meanwhile)
            meanwhile();
        ASSERT_TRUE(process_events_until([&] { return finished && !window.processing(); }));
        window.process_log_queue();
        QObject::disconnect(connection);
    }

    QString output(const QString& name) const { return QDir(album.filePath("output_unified")).filePath(name); }

    QStringList log_files() const
    {
        return QDir(album.filePath("output_unified")).entryList({"LUFS_processing_log_*.txt"}, QDir::Files);
    }

    // Everything of ours in the temporary folder or beside the album that a
    // finished run must not leave: run folders, staged files, trimmed copies.
    QStringList leftovers() const
    {
        QStringList found;
        for (const QString& root : {temp.path(), album.path()}) {
            QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                const QString name = it.fileName();
                if (root == temp.path() || name.endsWith(".part") || name == "trimmed" || name.contains("_temp"))
                    found << path;
            }
        }
        return found;
    }

    QTemporaryDir album;
    QTemporaryDir program_dir;
    QTemporaryDir temp;
    ScopedProgramDirectory scoped_program{program_dir.path()};
    ScopedEnvironmentVariable scoped_temp{"TMPDIR", temp.path()};
    ScriptedDialogs dialogs;
    QStringList files;
};

TEST_F(WindowRunTest, CompletedRunShowsItsLogDialogAndChart)
{
    auto window = open_window();
    // A value from elsewhere with more decimals than the slider gives.
    ui(window).settings_panel->var_target_tp->set_value(-1.256);
    ui(window).settings_panel->var_max_workers->set_value(1);
    bool busy_during_run = false;
    // The bar over the whole run: forward only, and full at the end.
    QList<int> bar;
    QObject::connect(ui(window).progress, &QProgressBar::valueChanged, [&](int value) { bar << value; });
    run(*window, [&] { busy_during_run = ui(window).cancel_button->isEnabled() && !ui(window).start_button->isEnabled(); });
    EXPECT_TRUE(busy_during_run);
    ASSERT_GE(bar.size(), 5);
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << QStringList([&] {
        QStringList values;
        for (int v : bar)
            values << QString::number(v);
        return values;
    }()).join(' ').toStdString();
    EXPECT_EQ(bar.last(), ui(window).progress->maximum());

    const QString pane = ui(window).log_text->toPlainText();
    EXPECT_TRUE(pane.startsWith("Converting FLAC: b.flac\n")) << pane.left(300).toStdString();
    EXPECT_TRUE(pane.contains("Converting FLAC: c.flac\n"));
    EXPECT_TRUE(pane.contains("  Target True Peak: -1.26 dB\n"));
    // The values reached the engine, not only the options block.
    EXPECT_TRUE(pane.contains("(Limit: -1.26 dB)")) << pane.toStdString();
    EXPECT_TRUE(pane.contains("Dynamic workers: 1 (from 1)")) << pane.toStdString();
    ASSERT_EQ(log_files().size(), 1);
    EXPECT_TRUE(pane.endsWith("\n=== All processing completed ===\n\nProcessing log saved: "
                              + QDir::toNativeSeparators(output(log_files()[0])) + "\n"))
        << pane.right(300).toStdString();
    QFile saved(output(log_files()[0]));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QString saved_text = QString::fromUtf8(saved.readAll());
    EXPECT_TRUE(saved_text.endsWith("=== All processing completed ==="));
    EXPECT_FALSE(saved_text.contains("Processing log saved"));

    EXPECT_EQ(window->status_text(), "Completed");
    EXPECT_EQ(dialogs.shown, QStringList{"info+folder|Complete|3 of 3 tracks written.\n\nOutput folder: "
                                         + QDir::toNativeSeparators(album.filePath("output_unified"))});
    EXPECT_TRUE(ui(window).start_button->isEnabled());
    EXPECT_FALSE(ui(window).cancel_button->isEnabled());
    // Each row says what became of its input.
    for (const QString& path : files)
        EXPECT_TRUE(ui(window).file_list->status_text_of(path).contains(QRegularExpression("^done [+-]\\d+\\.\\d\\d dB$")))
            << ui(window).file_list->status_text_of(path).toStdString();
    for (const char* name : {"a_unified.wav", "b_unified.wav", "c_unified.wav"})
        EXPECT_TRUE(QFileInfo::exists(output(QString::fromLatin1(name)))) << name;
    EXPECT_EQ(leftovers(), QStringList());

    // The chart: one group per saved track, the run's own figures.
    ASSERT_TRUE(window->last_outcome() && window->last_outcome()->summary);
    const ProcessingSummary& summary = *window->last_outcome()->summary;
    ASSERT_EQ(summary.rows.size(), 3u);
    EXPECT_EQ(summary.rows[0].name, "a.wav");
    EXPECT_EQ(summary.rows[1].name, "b.flac");  // not its temporary WAV
    EXPECT_EQ(pane.count("  Save completed: "), 3);
    EXPECT_DOUBLE_EQ(summary.target_tp_db, -1.26);
    const auto series = ui(window).loudness_chart->chart()->series();
    ASSERT_FALSE(series.isEmpty());
    auto* bars = qobject_cast<QHorizontalBarSeries*>(series.first());
    ASSERT_TRUE(bars);
    const QList<QBarSet*> sets = bars->barSets();
    ASSERT_EQ(sets.size(), 4);
    ASSERT_EQ(sets[0]->count(), 3);
    for (int i = 0; i < 3; ++i) {
        const ReportRow& row = summary.rows[static_cast<std::size_t>(2 - i)];  // drawn bottom up
        const double drawn[] = {sets[0]->at(i), sets[1]->at(i), sets[2]->at(i), sets[3]->at(i)};
        const double figures[] = {row.after_tp, row.before_tp, row.after_lufs, row.before_lufs};
        for (int k = 0; k < 4; ++k)
            EXPECT_DOUBLE_EQ(drawn[k], figures[k]) << row.name.toStdString() << " set " << k;
    }
    EXPECT_TRUE(ui(window).loudness_chart->chart()->title().startsWith(
        QString::asprintf("Unified target %.1f LUFS", summary.target_lufs)));
    const QString png = album.filePath("chart.png");
    EXPECT_EQ(ui(window).loudness_chart->save_png(png), std::nullopt);
    EXPECT_FALSE(QImage(png).isNull());

    // The table: each track's gain, loudness before → after and true peak
    // after, as the run measured them. A heading sorts the rows, what the
    // run made of each staying with it; Undo brings the order before back.
    const FileListModel& table = ui(window).file_list->model();
    auto cell = [&](int row, int column) { return table.index(row, column).data().toString(); };
    for (const ReportRow& row : summary.rows) {
        const int at = static_cast<int>(window->input_files().indexOf(row.input_path));
        ASSERT_GE(at, 0) << row.name.toStdString();
        EXPECT_EQ(cell(at, FileListModel::NumberColumn), QString::number(at + 1));
        EXPECT_EQ(cell(at, FileListModel::NameColumn), row.name);
        EXPECT_EQ(cell(at, FileListModel::StatusColumn), "done");
        EXPECT_EQ(cell(at, FileListModel::GainColumn), QString::asprintf("%+.2f", row.applied_gain));
        EXPECT_EQ(cell(at, FileListModel::LoudnessColumn),
                  QString::asprintf("%.1f → %.1f", row.before_lufs, row.after_lufs));
        EXPECT_LE(cell(at, FileListModel::TruePeakColumn).toDouble(), -1.26 + 0.05) << row.name.toStdString();
    }
    QHeaderView* headings = ui(window).file_list->file_listbox->header();
    auto click_heading = [&](int column) {
        QTest::mouseClick(headings->viewport(), Qt::LeftButton, {},
                          QPoint(headings->sectionViewportPosition(column) + 4, headings->height() / 2));
    };
    auto gains = [&] {
        std::vector<double> shown;
        for (int row = 0; row < table.rowCount(); ++row)
            shown.push_back(table.index(row, FileListModel::GainColumn).data(FileListModel::SortRole).toDouble());
        return shown;
    };
    click_heading(FileListModel::GainColumn);
    const std::vector<double> rising = gains();
    EXPECT_TRUE(std::is_sorted(rising.begin(), rising.end()));
    const QStringList rising_order = window->input_files();
    click_heading(FileListModel::GainColumn);
    const std::vector<double> falling = gains();
    EXPECT_TRUE(std::is_sorted(falling.rbegin(), falling.rend()));
    EXPECT_NE(rising, falling) << "the tracks' gains differ";
    EXPECT_EQ(window->status_text(), "Completed") << "the same tracks in another order keep their results";
    for (const QString& path : files)
        EXPECT_EQ(ui(window).file_list->status_of(path), RowStatus::Done) << path.toStdString();
    EXPECT_EQ(ui(window).file_list->file_listbox->header()->sortIndicatorSection(), FileListModel::GainColumn);
    ui(window).file_list->undo();
    EXPECT_EQ(window->input_files(), rising_order);

    // The next run starts on the log, the chart marked as the last run's
    // and not offered for saving; cancelled, it keeps the chart, says whose
    // it is, shows no dialog and says on each row that it was cancelled.
    EXPECT_TRUE(ui(window).loudness_chart->save_button->isEnabled());
    ui(window).log_tabs->setCurrentIndex(1);
    dialogs.shown.clear();
    bool marked_at_start = false;
    run(*window, [&] {
        marked_at_start = ui(window).log_tabs->currentIndex() == 0 && !ui(window).loudness_chart->save_button->isEnabled()
                          && !ui(window).loudness_chart->note->isHidden();
        window->cancel_processing();
    });
    EXPECT_TRUE(marked_at_start);
    EXPECT_EQ(window->status_text(), "Cancelled");
    EXPECT_TRUE(dialogs.shown.isEmpty());
    EXPECT_EQ(ui(window).loudness_chart->summary()->rows.size(), 3u);
    EXPECT_TRUE(ui(window).loudness_chart->note->text().contains("previous"));
    EXPECT_FALSE(ui(window).loudness_chart->note->isHidden());
    EXPECT_FALSE(ui(window).loudness_chart->save_button->isEnabled());
    for (const QString& path : files)
        EXPECT_EQ(ui(window).file_list->status_of(path), RowStatus::Cancelled) << path.toStdString();
}

// A sting the meter cannot gate is drawn without loudness bars and named as
// such; an input without a unified file turns the closing dialog into a
// warning that names it.
TEST_F(WindowRunTest, NotMeasurableTracksAndPartialRunsAreShownAsSuch)
{
    ASSERT_TRUE(write_sine_wav(album.filePath("d sting.wav"), {.peak_dbfs = -20, .seconds = 0.3, .sample_rate = 44100},
                               SF_FORMAT_PCM_16));
    ASSERT_TRUE(write_bytes(album.filePath("e broken.wav"), QByteArray("RIFF0000WAVEnot really")));
    files = {album.filePath("a.wav"), album.filePath("d sting.wav"), album.filePath("e broken.wav")};
    auto window = open_window();
    ui(window).option_alac_conversion->setChecked(false);
    ui(window).option_cd_format->setChecked(false);
    ui(window).option_silence_trimming->setChecked(false);
    run(*window);

    EXPECT_EQ(dialogs.shown, QStringList{"warning+folder|Completed with Problems|2 of 3 written. Not written: e broken.wav "
                                         "(not a readable audio file).\n\nOutput folder: "
                                         + QDir::toNativeSeparators(album.filePath("output_unified"))});
    EXPECT_EQ(window->status_text(), "Completed with problems");
    EXPECT_EQ(ui(window).file_list->status_of(album.filePath("e broken.wav")), RowStatus::Failed);
    EXPECT_EQ(ui(window).file_list->note_of(album.filePath("e broken.wav")), "not a readable audio file");
    EXPECT_TRUE(ui(window).file_list->status_text_of(album.filePath("d sting.wav")).startsWith("done +"));
    const FileListModel& rows = ui(window).file_list->model();
    EXPECT_EQ(rows.index(2, FileListModel::NameColumn).data().toString(), "e broken.wav");
    EXPECT_EQ(rows.index(2, FileListModel::StatusColumn).data().toString(), "failed");
    EXPECT_EQ(rows.index(2, FileListModel::GainColumn).data().toString(), "") << "a track not written has no figures";
    ASSERT_TRUE(window->last_outcome() && window->last_outcome()->summary);
    const ProcessingSummary& summary = *window->last_outcome()->summary;
    ASSERT_EQ(summary.rows.size(), 2u);
    EXPECT_FALSE(summary.rows[1].measurable);
    auto* bars = qobject_cast<QHorizontalBarSeries*>(ui(window).loudness_chart->chart()->series().first());
    ASSERT_TRUE(bars);
    // Drawn bottom up: the sting is the first group; its loudness sets hold nothing.
    EXPECT_EQ(bars->barSets()[2]->at(0), 0.0);
    EXPECT_EQ(bars->barSets()[3]->at(0), 0.0);
    EXPECT_DOUBLE_EQ(bars->barSets()[1]->at(0), summary.rows[1].before_tp);
    const auto axes = ui(window).loudness_chart->chart()->axes(Qt::Vertical);
    auto* tracks = axes.isEmpty() ? nullptr : qobject_cast<QBarCategoryAxis*>(axes.first());
    ASSERT_TRUE(tracks);
    EXPECT_EQ(tracks->categories(), (QStringList{"d sting.wav<br>(not measurable)", "a.wav"}));
}

// A copy that is not made leaves its row as the unified file made it; the
// row's bubble and the closing dialog tell a copy that failed from one that
// was skipped for a layout ALAC cannot keep.
TEST_F(WindowRunTest, ACopyNotMadeLeavesItsRowDone)
{
    ASSERT_TRUE(write_sine_wav(album.filePath("x.wav"), {.peak_dbfs = -12, .seconds = 2, .sample_rate = 48000}));
    ASSERT_EQ(ffmpeg_fixture({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-af",
                              "pan=2.1|FL=c0|FR=c0|LFE=0.1*c0", "-c:a", "pcm_s24le", album.filePath("y.wav")}),
              QString());
    // A folder where x's CD copy belongs.
    ASSERT_TRUE(QDir().mkpath(output("output_cd44/x_unified_cd.wav")));
    files = {album.filePath("x.wav"), album.filePath("y.wav")};
    auto window = open_window();
    ui(window).option_silence_trimming->setChecked(false);
    ui(window).option_save_log->setChecked(false);
    run(*window);

    for (const QString& path : files)
        EXPECT_TRUE(ui(window).file_list->status_text_of(path).startsWith("done +")) << ui(window).file_list->status_text_of(path).toStdString();
    EXPECT_TRUE(ui(window).file_list->note_of(album.filePath("x.wav")).contains("\nno CD copy: "))
        << ui(window).file_list->note_of(album.filePath("x.wav")).toStdString();
    EXPECT_TRUE(ui(window).file_list->note_of(album.filePath("y.wav"))
                    .endsWith("\nALAC copy skipped: ALAC has no 2.1 layout; the unified WAV keeps it"))
        << ui(window).file_list->note_of(album.filePath("y.wav")).toStdString();
    ASSERT_EQ(dialogs.shown.size(), 1);
    static const QRegularExpression ending(
        "^warning\\+folder\\|Completed with Problems\\|2 of 2 written\\. ALAC copy skipped: y\\.wav \\(ALAC has no 2\\.1 "
        "layout; the unified WAV keeps it\\)\\. No CD copy: x\\.wav \\([^()]+\\)\\.\n\nOutput folder: ");
    EXPECT_TRUE(ending.match(dialogs.shown[0]).hasMatch()) << dialogs.shown[0].toStdString();
}

// With no FFmpeg anywhere and only FLAC inputs every conversion fails:
// nothing is written, and the ending says so, with an error and no folder
// to open; each row says why.
TEST_F(WindowRunTest, NothingWrittenEndsAsAnError)
{
    files = {album.filePath("b.flac"), album.filePath("c.flac")};
    NoFfmpegAnywhere no_ffmpeg;
    auto window = open_window();
    run(*window);
    ASSERT_EQ(dialogs.shown.size(), 1) << dialogs.shown.join('\n').toStdString();
    EXPECT_EQ(dialogs.shown[0], "error|Nothing Written|No track written: no input could be converted: FFmpeg, which "
                                "converts FLAC and M4A files, was not found.");
    EXPECT_EQ(window->status_text(), "Nothing written");
    EXPECT_FALSE(ui(window).open_output_folder_action->isEnabled());
    for (const QString& path : files) {
        EXPECT_EQ(ui(window).file_list->status_of(path), RowStatus::Failed);
        EXPECT_EQ(ui(window).file_list->note_of(path), "could not be converted: FFmpeg was not found");
    }
}

// "Open Output Folder" in the ending, and in the File menu once a run
// wrote files, shows the folder the run wrote into.
TEST_F(WindowRunTest, TheOutputFolderIsAtHand)
{
    auto window = open_window();
    ui(window).option_alac_conversion->setChecked(false);
    ui(window).option_cd_format->setChecked(false);
    EXPECT_FALSE(ui(window).open_output_folder_action->isEnabled());
    dialogs.open_folder_choices.push_back(true);
    run(*window);
    const QString folder = album.filePath("output_unified");
    EXPECT_EQ(dialogs.opened_folders, QStringList{folder});
    ASSERT_TRUE(ui(window).open_output_folder_action->isEnabled());
    ui(window).open_output_folder_action->trigger();
    EXPECT_EQ(dialogs.opened_folders, (QStringList{folder, folder}));
}

// Tracks named 1, 2 and 10, trimmed: every table of the log, the chart and
// the report list them in the run's order, 1, 2, 10, under their inputs'
// names, never as their trimmed copies.
TEST_F(WindowRunTest, EveryTableTheChartAndTheReportGoInTheRunsOrder)
{
    files.clear();
    for (const auto& [name, peak] : {std::pair{"1.wav", -10.0}, std::pair{"2.wav", -16.0}, std::pair{"10.wav", -22.0}}) {
        // Half a second of silence before the tone, for trimming to take.
        std::vector<float> samples(48000, 0.0f);
        const auto tone = sine_samples({.peak_dbfs = peak, .seconds = 2});
        samples.insert(samples.end(), tone.begin(), tone.end());
        files << album.filePath(QString::fromLatin1(name));
        ASSERT_TRUE(write_samples_wav(files.last(), samples, 2, 48000, SF_FORMAT_PCM_24));
    }
    auto window = open_window();
    ui(window).option_alac_conversion->setChecked(false);
    ui(window).option_cd_format->setChecked(false);
    ui(window).option_save_log->setChecked(false);
    run(*window);
    ASSERT_TRUE(window->last_outcome() && window->last_outcome()->all_unified()) << ui(window).log_text->toPlainText().toStdString();
    const QString pane = ui(window).log_text->toPlainText();
    EXPECT_TRUE(pane.contains("Silence trimming completed: 3 files")) << pane.toStdString();

    // The names that open the rows of each block of the log, in order.
    static const QRegularExpression row(QStringLiteral("^(?:  Completed \\(\\d/3\\): )?(\\S+\\.wav)\\b"));
    auto names_in = [&](const QString& from, const QString& to) {
        QStringList names;
        const QString block = pane.section(from, 1).section(to, 0, 0);
        for (const QString& line : block.split('\n'))
            if (const auto match = row.match(line); match.hasMatch())
                names << match.captured(1);
        return names;
    };
    const QStringList in_order{"1.wav", "2.wav", "10.wav"};
    EXPECT_EQ(names_in("Calculating target LUFS", "Unified Target LUFS"), in_order) << "the ceilings";
    EXPECT_EQ(names_in("Unified Target LUFS", "<<< Iteration 1 >>>"), in_order) << "the gains";
    EXPECT_EQ(names_in("【Processing Report】", "Processed files"), in_order) << "the report";
    // The progress lines come as the files finish, each under its input's name.
    for (const auto& [from, to] : {std::pair{"Analyzing audio files", "Calculating target LUFS"},
                                   std::pair{"<<< Iteration 1 >>>", "Checking results"}}) {
        QStringList finished = names_in(from, to);
        std::sort(finished.begin(), finished.end());
        EXPECT_EQ(finished, (QStringList{"1.wav", "10.wav", "2.wav"})) << from;
    }
    EXPECT_FALSE(pane.section("【STEP 2】", 1).contains("_trimmed")) << pane.toStdString();

    auto* bars = qobject_cast<QHorizontalBarSeries*>(ui(window).loudness_chart->chart()->series().first());
    ASSERT_TRUE(bars);
    const auto axes = ui(window).loudness_chart->chart()->axes(Qt::Vertical);
    auto* tracks = axes.isEmpty() ? nullptr : qobject_cast<QBarCategoryAxis*>(axes.first());
    ASSERT_TRUE(tracks);
    EXPECT_EQ(tracks->categories(), (QStringList{"10.wav", "2.wav", "1.wav"})) << "drawn bottom up";

    const QJsonObject report = QJsonDocument::fromJson(report_json(report_of_run(*window->last_outcome()))).object();
    QStringList reported;
    for (const QJsonValue& track : report["albums"].toArray()[0].toObject()["tracks"].toArray())
        reported << QFileInfo(track.toObject()["input"].toString()).fileName();
    EXPECT_EQ(reported, in_order);
}

// The progress a host receives: the stages in their order, each file of a
// stage once, the counts reaching their totals.
TEST_F(WindowRunTest, ProgressComesStageByStage)
{
    struct ProgressHost : RecordingHost {
        std::mutex mutex;
        std::vector<ProgressEvent> events;
        void progress(const ProgressEvent& event) override
        {
            const std::lock_guard lock(mutex);
            events.push_back(event);
        }
    } host;
    host.options.alac_conversion = true;
    host.options.cd_format = true;
    host.options.silence_trimming = true;
    host.options.save_log = false;
    const RunOutcome outcome = process_files(files, host);
    ASSERT_TRUE(outcome.all_unified()) << host.text().toStdString();

    QStringList stages;
    std::map<QString, std::set<QString>> finished;  // stage -> files
    for (const ProgressEvent& event : host.events) {
        const QString stage = stage_title(event.stage, event.iteration);
        if (event.kind == ProgressEvent::Kind::StageStarted) {
            stages << stage + QStringLiteral("/%1").arg(event.total);
        } else {
            EXPECT_TRUE(finished[stage].insert(event.file).second) << stage.toStdString() << " " << event.file.toStdString();
            EXPECT_EQ(event.done, static_cast<int>(finished[stage].size()));
            EXPECT_TRUE(files.contains(event.file)) << event.file.toStdString() << ": reported as its input";
        }
    }
    ASSERT_GE(stages.size(), 8) << stages.join(' ').toStdString();
    EXPECT_EQ(stages.mid(0, 5),
              (QStringList{"Converting/2", "Planning gains/3", "Trimming/3", "Analysing/3", "Iteration 1/3"}));
    // The copies are made side by side: either may begin first.
    EXPECT_EQ(stages[stages.size() - 3], "Saving/3");
    QStringList copies = stages.mid(stages.size() - 2);
    copies.sort();
    EXPECT_EQ(copies, (QStringList{"ALAC/3", "CD copies/3"}));
    for (const auto& [stage, names] : finished)
        EXPECT_EQ(names.size(), stage == "Converting" ? 2u : 3u) << stage.toStdString();
}

// The log pane follows new lines while the reader is at its end, and stays
// where a reader who scrolled up is; typing changes nothing, Tab moves on.
TEST_F(WindowRunTest, TheLogPaneKeepsTheReadersPlace)
{
    // Run again where the desktop's "monospace" is a CJK font (FC_LANG):
    // only worth it where such a font is installed.
    if (qEnvironmentVariableIsSet("FC_LANG") && keeps_columns(QFontDatabase::systemFont(QFontDatabase::FixedFont)))
        GTEST_SKIP() << "no CJK font takes the desktop's fixed-width font here (fonts-wqy-microhei)";
    auto window = open_window();
    window->show();
    ui(window).log_text->clear();
    QScrollBar* bar = ui(window).log_text->verticalScrollBar();
    QString lines;
    for (int i = 0; i < 300; ++i)
        lines += QStringLiteral("line %1\n").arg(i);
    auto show = [&](const QString& text) {
        window->log(text);
        window->process_log_queue();
        QCoreApplication::processEvents();
    };
    show(lines);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_GT(bar->maximum(), 100);
    bar->setValue(10);
    show(lines);
    EXPECT_EQ(bar->value(), 10);
    bar->setValue(bar->maximum());
    show(lines);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_GT(bar->maximum(), 500);

    EXPECT_TRUE(ui(window).log_text->isReadOnly());
    EXPECT_TRUE(ui(window).log_text->tabChangesFocus());
    EXPECT_EQ(ui(window).log_text->lineWrapMode(), QPlainTextEdit::NoWrap);
    // The tables keep their columns: every character they hold takes one
    // width, in the font the pane really draws with (a CJK font set up as
    // the desktop's "monospace" draws Latin letters at one width, yet is none).
    EXPECT_TRUE(QFontInfo(ui(window).log_text->font()).fixedPitch()) << QFontInfo(ui(window).log_text->font()).family().toStdString();
    const QFontMetricsF metrics(ui(window).log_text->font());
    const QString table = QStringLiteral("File Name                                     LUFS    TP Margin  Max LUFS\n"
                                         "-------------------------------------------------------------------------\n"
                                         "01 Intro.wav                                  -32.3     +23.2    -9.1\n"
                                         "Planned album target: -9.56 LUFS (1 iteration(s)) [OK] |x| _y_ #%&*@!?~`^$\"'/;:<>{}=");
    for (const QChar c : table) {
        if (c != QLatin1Char('\n')) {
            EXPECT_EQ(metrics.horizontalAdvance(c), metrics.horizontalAdvance(QLatin1Char(' '))) << QString(c).toStdString();
        }
    }
}

TEST_F(WindowRunTest, OptionsOffSkipTheirStagesAndTheLogFile)
{
    auto window = open_window();
    ui(window).option_alac_conversion->setChecked(false);
    ui(window).option_cd_format->setChecked(false);
    ui(window).option_save_log->setChecked(false);
    ui(window).option_silence_trimming->setChecked(false);
    run(*window);
    const QString pane = ui(window).log_text->toPlainText();
    const auto alac = pane.indexOf("\n[ALAC Conversion SKIPPED - Option disabled]\n");
    const auto cd = pane.indexOf("\n[CD Format Conversion SKIPPED - Option disabled]\n");
    EXPECT_GE(alac, 0);
    EXPECT_GT(cd, alac);
    EXPECT_TRUE(pane.endsWith("=== All processing completed ===\n\n[Log Save SKIPPED - Option disabled]\n"));
    EXPECT_FALSE(pane.contains("Silence trimming..."));
    EXPECT_EQ(log_files(), QStringList());
    const QStringList made = QDir(album.filePath("output_unified")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_EQ(made, (QStringList{"a_unified.wav", "b_unified.wav", "c_unified.wav"}));
    EXPECT_FALSE(QFileInfo::exists(album.filePath("output_cd44")));
    EXPECT_EQ(dialogs.shown, QStringList{"info+folder|Complete|3 of 3 tracks written.\n\nOutput folder: "
                                         + QDir::toNativeSeparators(album.filePath("output_unified"))});
}

// Each box of the window on its own reaches the run, read from the files:
// a 48 kHz track with a second of silence before its tone is trimmed (or
// not), gets an M4A copy and a CD copy (or not), a log file (or not), and
// loudness tags in every output (or in none).
TEST_F(WindowRunTest, EachOptionAloneShowsInTheFiles)
{
    const int rate = 48000;
    std::vector<float> samples(static_cast<size_t>(rate) * 2, 0.0f);  // one second, two channels
    const auto tone = sine_samples({.frequency = 440, .peak_dbfs = -10, .seconds = 2, .sample_rate = rate});
    samples.insert(samples.end(), tone.begin(), tone.end());
    ASSERT_TRUE(write_samples_wav(album.filePath("late.wav"), samples, 2, rate, SF_FORMAT_PCM_24));
    files = {album.filePath("late.wav")};
    auto window = open_window();
    const struct {
        QCheckBox* WindowParts::*box;  // the one box off; nullptr: all on
        bool trimmed, alac, cd, log, tags;
    } cases[] = {
        {nullptr, true, true, true, true, true},
        {&WindowParts::option_silence_trimming, false, true, true, true, true},
        {&WindowParts::option_alac_conversion, true, false, true, true, true},
        {&WindowParts::option_cd_format, true, true, false, true, true},
        {&WindowParts::option_save_log, true, true, true, false, true},
        {&WindowParts::option_loudness_tags, true, true, true, true, false},
    };
    const WindowParts parts = ui(window);
    for (const auto& c : cases) {
        for (QCheckBox* box : {parts.option_silence_trimming, parts.option_alac_conversion, parts.option_cd_format,
                               parts.option_save_log, parts.option_loudness_tags})
            box->setChecked(!c.box || box != parts.*(c.box));
        SCOPED_TRACE(c.box ? (parts.*(c.box))->text().toStdString() : "all on");
        QDir(album.filePath("output_unified")).removeRecursively();
        run(*window);
        const auto info = read_sound_file_info(output("late_unified.wav")).info;
        ASSERT_TRUE(info.has_value()) << ui(window).log_text->toPlainText().toStdString();
        if (c.trimmed) {
            EXPECT_LT(info->frames, 3 * rate - rate / 2);
        } else {
            EXPECT_EQ(info->frames, 3 * rate);
        }
        EXPECT_EQ(QFileInfo::exists(output("alac/late.m4a")), c.alac);
        EXPECT_EQ(QFileInfo::exists(output("output_cd44/late_unified_cd.wav")), c.cd);
        EXPECT_EQ(log_files().size(), c.log ? 1 : 0);
        for (const QString& made : {output("late_unified.wav"), output("alac/late.m4a"), output("output_cd44/late_unified_cd.wav")})
            if (QFileInfo::exists(made)) {
                EXPECT_EQ(read_loudness_tags(made).size(), c.tags ? 4u : 0u) << made.toStdString();
            }
    }

    // The output format chosen beside the ticks: a FLAC unified file of the
    // source's 24 bits, and its copies made from it.
    QDir(album.filePath("output_unified")).removeRecursively();
    parts.option_loudness_tags->setChecked(true);
    parts.option_output_format->setCurrentIndex(parts.option_output_format->findText(QStringLiteral("FLAC")));
    run(*window);
    const auto flac = read_sound_file_info(output("late_unified.flac")).info;
    ASSERT_TRUE(flac.has_value()) << ui(window).log_text->toPlainText().toStdString();
    EXPECT_EQ(flac->format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    EXPECT_FALSE(QFileInfo::exists(output("late_unified.wav")));
    EXPECT_TRUE(QFileInfo::exists(output("alac/late.m4a")));
    EXPECT_TRUE(QFileInfo::exists(output("output_cd44/late_unified_cd.wav")));
    EXPECT_EQ(read_loudness_tags(output("late_unified.flac")).size(), 4u);
}

// "Analyse" measures and plans: the chart shows the planned figures, each
// row its planned gain, and nothing is written; the report saved after it
// holds the same plan.
TEST_F(WindowRunTest, AnalyseShowsThePlanAndWritesNothing)
{
    auto window = open_window();
    EXPECT_FALSE(ui(window).save_report_action->isEnabled());
    bool finished = false;
    QObject::connect(window.get(), &TonvaleGUI::run_finished, [&] { finished = true; });
    ui(window).analyse_button->click();
    ASSERT_TRUE(process_events_until([&] { return finished && !window->processing(); }));
    window->process_log_queue();

    EXPECT_FALSE(QFileInfo::exists(album.filePath("output_unified")));
    EXPECT_EQ(leftovers(), QStringList());
    ASSERT_TRUE(window->last_outcome() && window->last_outcome()->summary);
    const ProcessingSummary& plan = *window->last_outcome()->summary;
    EXPECT_TRUE(plan.planned);
    ASSERT_EQ(plan.rows.size(), 3u);
    EXPECT_EQ(window->status_text(), "Analysed");
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_TRUE(dialogs.shown[0].startsWith("info|Analysis Complete|3 of 3 tracks analysed. Planned album loudness: "))
        << dialogs.shown[0].toStdString();
    EXPECT_TRUE(dialogs.shown[0].endsWith(" LUFS. Nothing was written.")) << dialogs.shown[0].toStdString();
    for (const ReportRow& row : plan.rows)
        EXPECT_EQ(ui(window).file_list->status_text_of(row.input_path), QString::asprintf("planned %+.2f dB", row.applied_gain))
            << row.input_path.toStdString();

    // The chart: before and planned bars of the plan's own figures.
    auto* bars = qobject_cast<QHorizontalBarSeries*>(ui(window).loudness_chart->chart()->series().value(0));
    ASSERT_TRUE(bars);
    const QList<QBarSet*> sets = bars->barSets();
    ASSERT_EQ(sets.size(), 4);
    EXPECT_EQ(sets[0]->label(), "dBTP planned");
    EXPECT_EQ(sets[2]->label(), "LUFS planned");
    EXPECT_DOUBLE_EQ(sets[2]->at(2), plan.rows[0].after_lufs);
    EXPECT_TRUE(ui(window).loudness_chart->chart()->title().startsWith("Planned target"));
    EXPECT_TRUE(ui(window).loudness_chart->legend->text().contains("planned"));
    EXPECT_FALSE(ui(window).loudness_chart->legend->text().contains("after"));

    // File > Save Report... writes the plan where it is told.
    ASSERT_TRUE(ui(window).save_report_action->isEnabled());
    const QString report_path = temp.filePath("plan.json");
    dialogs.path_choices.push_back(report_path);
    ui(window).save_report_action->trigger();
    EXPECT_FALSE(ui(window).save_report_action->isEnabled());  // until it is written
    ASSERT_TRUE(process_events_until([&] { return !window->saving_report(); }));
    EXPECT_EQ(window->status_text(), "Report saved");
    EXPECT_TRUE(ui(window).save_report_action->isEnabled());
    QFile report(report_path);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QJsonObject saved = QJsonDocument::fromJson(report.readAll()).object();
    report.close();
    QFile::remove(report_path);
    EXPECT_EQ(saved["mode"].toString(), "analyse-only");
    const QJsonArray tracks = saved["albums"][0]["tracks"].toArray();
    ASSERT_EQ(tracks.size(), 3);
    EXPECT_NEAR(tracks[0]["gain_db"].toDouble(), plan.rows[0].applied_gain, 0.0001);
    EXPECT_EQ(tracks[0]["status"].toString(), "planned");
}

// The window's iteration limit and worker count reach the run: a track
// whose offset (weaker than its tone) hides part of its true peak from the
// analysis reaches the ceiling only in a second iteration.
TEST_F(WindowRunTest, IterationsAndWorkersFromTheWindowReachTheRun)
{
    // A DC offset weaker than its tone: the album reaches its ceiling only
    // in a second iteration. A second track, for two measurements at once.
    ASSERT_EQ(ffmpeg_fixture({"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=48000", "-af",
                              "volume=7.6dB,dcshift=0.18", "-c:a", "pcm_s24le", album.filePath("dc.wav")}),
              QString());
    ASSERT_TRUE(write_sine_wav(album.filePath("plain.wav"), {.frequency = 330, .peak_dbfs = -20, .seconds = 3}));
    files = {album.filePath("dc.wav"), album.filePath("plain.wav")};
    auto window = open_window();
    ui(window).option_silence_trimming->setChecked(false);
    ui(window).option_alac_conversion->setChecked(false);
    ui(window).option_cd_format->setChecked(false);
    ui(window).option_save_log->setChecked(false);
    // Each slider at a value that the other's would give away: one
    // iteration leaves the album under its ceiling, two reach it; the
    // measurements seen at once are the workers.
    const struct {
        int iterations;
        int workers;
        double lowest_peak;
        double highest_peak;
    } cases[] = {{1, 2, -6.0, -2.0}, {2, 1, -0.6, -0.45}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iterations);
        QTemporaryDir record;
        ASSERT_TRUE(write_counting_ffmpeg(program_dir.path(), record.path(), c.workers));
        ui(window).settings_panel->var_max_iter->set_value(c.iterations);
        ui(window).settings_panel->var_max_workers->set_value(c.workers);
        run(*window);
        const QString pane = ui(window).log_text->toPlainText();
        EXPECT_TRUE(pane.contains(QStringLiteral("Dynamic workers: %1 (from %1)").arg(c.workers))
                    || pane.contains(QStringLiteral("Using %1 threads").arg(c.workers)))
            << pane.toStdString();
        EXPECT_EQ(most_measurements_at_once(record.path()).overall, c.workers);
        ASSERT_TRUE(QFileInfo::exists(output("dc_unified.wav"))) << pane.toStdString();
        const double peak = true_peak_of(output("dc_unified.wav"));
        EXPECT_GE(peak, c.lowest_peak);
        EXPECT_LE(peak, c.highest_peak);
    }
}

// A run cancelled after its report (during the ALAC pass) has figures of
// its own, but the chart keeps the last completed run's.
// While a run is under way nothing it has read or will read can change:
// each control that would is disabled, and what a user tries anyway (a
// click, a menu command, a drop) changes nothing; the log, its tabs and
// Cancel stay live. Once it ends, every control is back.
TEST_F(WindowRunTest, NothingTheRunReadsChangesWhileItRuns)
{
    auto window = open_window();
    const QStringList listed = window->input_files();
    const QString extra = album.filePath("extra.wav");
    ASSERT_TRUE(write_sine_wav(extra, {.seconds = 1}));
    auto locked = [&](const WindowParts& parts) {
        const std::vector<std::pair<const char*, QWidget*>> widgets{
            {"Silence Trimming", parts.option_silence_trimming}, {"ALAC Conversion", parts.option_alac_conversion},
            {"CD Format", parts.option_cd_format},               {"Save Log", parts.option_save_log},
            {"Loudness Tags", parts.option_loudness_tags},       {"Output format", parts.option_output_format},
            {"settings panel", parts.settings_panel},
            {"Add Files button", parts.file_list->add_files_button},
            {"Add Folder button", parts.file_list->add_folder_button},
            {"Remove button", parts.file_list->remove_button},   {"Clear button", parts.file_list->clear_button},
            {"Up button", parts.file_list->up_button},           {"Down button", parts.file_list->down_button},
            {"Start", parts.start_button},                       {"Analyse", parts.analyse_button}};
        const std::vector<std::pair<const char*, QAction*>> actions{
            {"Add Files...", parts.add_files_action},      {"Add Folder...", parts.add_folder_action},
            {"Clear List", parts.clear_action},            {"Undo", parts.undo_action},
            {"Redo", parts.redo_action},                   {"Sort by Name", parts.sort_by_name_action},
            {"Sort by Track Number", parts.sort_by_track_action}, {"Save Settings", parts.save_settings_action},
            {"Load Settings", parts.load_settings_action}, {"Reset to Defaults", parts.reset_action},
            {"Process Library...", parts.process_library_action}};
        QStringList enabled;
        if (parts.file_list->file_listbox->header()->sectionsClickable())
            enabled << QStringLiteral("sorting by a heading");
        for (const auto& [name, widget] : widgets)
            if (widget->isEnabled())
                enabled << QString::fromLatin1(name);
        for (const auto& [name, action] : actions)
            if (action->isEnabled())
                enabled << QString::fromLatin1(name);
        return enabled;
    };
    // Something to undo, so that Undo is one of the controls.
    ui(window).file_list->add_file_or_folder(extra);
    ui(window).file_list->undo();
    ASSERT_EQ(window->input_files(), listed);
    ui(window).file_list->file_listbox->setCurrentIndex(ui(window).file_list->model().name_index(0));

    run(*window, [&] {
        const WindowParts parts = ui(window);
        EXPECT_EQ(locked(parts).join(", "), QString());
        EXPECT_TRUE(parts.cancel_button->isEnabled());
        EXPECT_TRUE(parts.log_tabs->isEnabled() && parts.log_text->isEnabled());
        parts.option_alac_conversion->click();
        parts.clear_action->trigger();
        parts.file_list->clear_files();
        parts.file_list->remove_selected();
        parts.file_list->redo();
        parts.file_list->add_file_or_folder(extra);
        QHeaderView* headings = parts.file_list->file_listbox->header();
        QTest::mouseClick(headings->viewport(), Qt::LeftButton, {},
                          QPoint(headings->sectionViewportPosition(FileListModel::NameColumn) + 4, headings->height() / 2));
        parts.file_list->sort_by_column(FileListModel::NameColumn, Qt::DescendingOrder);
        EXPECT_EQ(window->input_files(), listed);
        EXPECT_TRUE(parts.option_alac_conversion->isChecked());
    });
    EXPECT_EQ(window->input_files(), listed);
    // The run went by the options as they stood at Start.
    EXPECT_EQ(QDir(album.filePath("output_unified/alac")).entryList({"*.m4a"}).size(), 3);
    const QStringList back = locked(ui(window));
    for (const char* control : {"Silence Trimming", "ALAC Conversion", "settings panel", "Add Files button", "Clear List",
                                "Start", "Load Settings", "Process Library...", "Redo", "sorting by a heading"})
        EXPECT_TRUE(back.contains(QString::fromLatin1(control))) << control << " is back";
}

// A change to the list makes it another album: the bar, the status, the
// rows, the report and the chart's Save no longer speak of the run before;
// the chart stays, marked as the earlier run's.
TEST_F(WindowRunTest, AnotherListLeavesNoStaleResults)
{
    auto window = open_window();
    ui(window).option_alac_conversion->setChecked(false);
    ui(window).option_cd_format->setChecked(false);
    run(*window);
    ASSERT_EQ(window->status_text(), "Completed");
    ASSERT_TRUE(ui(window).loudness_chart->save_button->isEnabled());
    ASSERT_TRUE(ui(window).save_report_action->isEnabled());
    ASSERT_EQ(ui(window).progress->value(), ui(window).progress->maximum());
    // The chart in words for a screen reader: the target, then each track.
    const QStringList described = ui(window).loudness_chart->findChild<QChartView*>()->accessibleDescription().split('\n');
    ASSERT_EQ(described.size(), 4) << described.join('\n').toStdString();
    EXPECT_TRUE(described[0].startsWith("Target ") && described[0].endsWith(" dBTP.")) << described[0].toStdString();
    EXPECT_TRUE(described[1].startsWith("a.wav: ") && described[1].contains(" LUFS, true peak ")) << described[1].toStdString();

    const QString other = album.filePath("other.wav");
    ASSERT_TRUE(write_sine_wav(other, {.seconds = 1}));
    ui(window).file_list->add_file_or_folder(other);
    EXPECT_EQ(window->status_text(), "Ready");
    EXPECT_EQ(ui(window).progress->value(), ui(window).progress->minimum());
    EXPECT_FALSE(ui(window).loudness_chart->save_button->isEnabled());
    EXPECT_FALSE(ui(window).loudness_chart->note->isHidden());
    EXPECT_FALSE(ui(window).save_report_action->isEnabled());
    for (const QString& path : window->input_files())
        EXPECT_EQ(ui(window).file_list->status_of(path), RowStatus::None) << path.toStdString();
}

// The keyboard alone runs the window: Ctrl+Return starts, Esc stops, Alt+T
// presses Start (Alt+S is the Settings menu's). A ".wav" that is no audio is marked as it is listed. An
// output folder no file manager opens is named in the window instead.
TEST_F(WindowRunTest, KeysAndFeedbackWhereThereWasNone)
{
    auto window = open_window();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ui(window).file_list->file_listbox->setFocus();
    ASSERT_TRUE(process_events_until([&] { return ui(window).file_list->file_listbox->hasFocus(); }));
    auto ended_as = [&](auto&& start) {
        bool finished = false;
        const auto connection = QObject::connect(window.get(), &TonvaleGUI::run_finished, [&] { finished = true; });
        start();
        EXPECT_TRUE(process_events_until([&] { return window->processing(); }, std::chrono::seconds(10)));
        QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
        EXPECT_TRUE(process_events_until([&] { return finished && !window->processing(); }));
        QObject::disconnect(connection);
        return window->last_outcome() ? window->last_outcome()->ending : RunOutcome::Ending::Failed;
    };
    EXPECT_EQ(ended_as([&] { QTest::keyClick(window->windowHandle(), Qt::Key_T, Qt::AltModifier); }), RunOutcome::Ending::Cancelled);
    EXPECT_EQ(ended_as([&] { QTest::keyClick(window->windowHandle(), Qt::Key_Return, Qt::ControlModifier); }),
              RunOutcome::Ending::Cancelled);

    const QString fake = album.filePath("notes.wav");
    ASSERT_TRUE(write_bytes(fake, "these are notes, not audio"));
    ui(window).file_list->add_file_or_folder(fake);
    EXPECT_EQ(ui(window).file_list->status_text_of(fake), "skipped not audio");

    ui(window).file_list->remove_selected();
    run(*window);
    dialogs.folder_opens = false;
    ui(window).open_output_folder_action->trigger();
    window->process_log_queue();
    EXPECT_TRUE(ui(window).log_text->toPlainText().contains("Could not open the folder (no file manager answered): "
                                                            + QDir::toNativeSeparators(album.filePath("output_unified"))))
        << ui(window).log_text->toPlainText().right(400).toStdString();
}

TEST_F(WindowRunTest, ACancelledRunNeverReplacesTheChart)
{
    auto window = open_window();
    ui(window).option_cd_format->setChecked(false);
    ui(window).option_save_log->setChecked(false);
    ui(window).option_silence_trimming->setChecked(false);
    ui(window).settings_panel->var_target_tp->set_value(-3.0);
    run(*window);
    ASSERT_TRUE(ui(window).loudness_chart->summary().has_value());
    EXPECT_DOUBLE_EQ(ui(window).loudness_chart->summary()->target_tp_db, -3.0);

    ui(window).settings_panel->var_target_tp->set_value(-1.0);
    run(*window, [&] {
        ASSERT_TRUE(process_events_until([&] { return ui(window).log_text->toPlainText().contains("【STEP 3】"); }));
        window->cancel_processing();
    });
    ASSERT_TRUE(window->last_outcome().has_value());
    EXPECT_EQ(window->last_outcome()->ending, RunOutcome::Ending::Cancelled);
    ASSERT_TRUE(window->last_outcome()->summary.has_value()) << "the cancelled run had figures";
    EXPECT_DOUBLE_EQ(window->last_outcome()->summary->target_tp_db, -1.0);
    EXPECT_DOUBLE_EQ(ui(window).loudness_chart->summary()->target_tp_db, -3.0);
    EXPECT_FALSE(ui(window).loudness_chart->note->isHidden());
}

// Every slider of the panel reaches the run, over a settings file beside
// the program that names every value otherwise: the ceiling and the
// iteration limit by the written files' true peak, the worker count by the
// measurements an FFmpeg stand-in sees at once, the trimming values by the
// trimmed length, the true-peak time-out by a stand-in that is stopped, the
// rest by the values the run prints as its own.
TEST_F(WindowRunTest, EverySliderReachesTheRun)
{
    ASSERT_TRUE(write_bytes(QDir(program_dir.path()).filePath("tonvale.yaml"),
                            "processing:\n  target_tp_db: -6.0\n  max_iterations: 1\n  max_workers: 1\n"
                            "  tp_convergence_margin: 0.2\n"
                            "parallel_processing:\n  max_workers: 1\n"
                            "silence_trimming:\n  threshold_db: -60.0\n  min_silence_duration: 0.2\n"
                            "  head_keep_duration: 1.5\n  tail_keep_duration: 1.5\n  frame_length: 0.2\n"
                            "ffmpeg:\n  check_timeout: 20\n  true_peak_timeout: 60\n  alac_conversion_timeout: 200\n"));
    // A bed at -40 dBFS around two seconds of music: sound under a -50 dB
    // threshold, silence under a -30 dB one.
    const int rate = 48000;
    auto bed = [&](double seconds) {
        return sine_samples({.frequency = 100, .peak_dbfs = -40, .seconds = seconds, .sample_rate = rate});
    };
    std::vector<float> samples = bed(1.0);
    const auto music = sine_samples({.frequency = 440, .peak_dbfs = -12, .seconds = 2, .sample_rate = rate});
    samples.insert(samples.end(), music.begin(), music.end());
    const auto tail = bed(1.0);
    samples.insert(samples.end(), tail.begin(), tail.end());
    ASSERT_TRUE(write_samples_wav(album.filePath("song.wav"), samples, 2, rate, SF_FORMAT_FLOAT));
    // A DC offset weaker than its tone: the album reaches its ceiling only in
    // a second iteration.
    ASSERT_EQ(ffmpeg_fixture({"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=48000", "-af",
                              "volume=7.6dB,dcshift=0.18", "-c:a", "pcm_s24le", album.filePath("dc.wav")}),
              QString());
    files = {album.filePath("song.wav"), album.filePath("dc.wav")};
    auto window = open_window();
    EXPECT_EQ(ui(window).settings_panel->var_silence_threshold->value(), -60.0) << "the file fills the panel";
    EXPECT_EQ(ui(window).settings_panel->var_max_iter->value(), 1) << "the file fills the panel";
    ui(window).option_alac_conversion->setChecked(false);
    ui(window).option_cd_format->setChecked(false);
    ui(window).option_save_log->setChecked(false);
    SettingsPanel& panel = *ui(window).settings_panel;
    panel.var_target_tp->set_value(-1.0);
    panel.var_max_iter->set_value(7);
    panel.var_max_workers->set_value(2);
    panel.var_silence_threshold->set_value(-30.0);
    panel.var_head_keep->set_value(0.5);
    panel.var_tail_keep->set_value(0.25);
    panel.var_min_duration->set_value(0.07);
    panel.var_frame_length->set_value(0.05);
    panel.var_tp_convergence->set_value(0.05);
    panel.var_check_timeout->set_value(11);
    panel.var_true_peak_timeout->set_value(31);
    panel.var_alac_timeout->set_value(99);
    QTemporaryDir record;
    ASSERT_TRUE(write_counting_ffmpeg(program_dir.path(), record.path(), 2));
    run(*window);
    const QString pane = ui(window).log_text->toPlainText();
    EXPECT_TRUE(pane.contains("Settings: Threshold -30.0dB, Head protection 0.5s, Tail protection 0.25s\n")) << pane.toStdString();
    EXPECT_TRUE(pane.contains("  TP Convergence Margin: 0.05 dB\n  Silence Detection: Min Duration 0.07s, Frame Length 0.05s\n"
                              "  FFmpeg Timeouts: Check 11s, True Peak 31s, ALAC 99s\n"))
        << pane.toStdString();
    const auto info = read_sound_file_info(output("song_unified.wav")).info;
    ASSERT_TRUE(info.has_value());
    // 0.5 s kept before the music, 2 s of music, 0.25 s after, to the frame.
    EXPECT_NEAR(static_cast<double>(info->frames) / rate, 2.75, 0.06);
    // The slider's ceiling, reached in the iterations the slider allows.
    const double peak = loudest_true_peak({output("song_unified.wav"), output("dc_unified.wav")});
    EXPECT_LE(peak, -0.95);
    EXPECT_GE(peak, -1.15);
    EXPECT_EQ(most_measurements_at_once(record.path()).overall, 2);

    // The true-peak time-out stops a measurement that hangs.
    write_script(program_dir.path(), "ffmpeg", "case \"$*\" in *ebur128*) sleep 20 ;; esac\nexec ffmpeg \"$@\"\n");
    panel.var_true_peak_timeout->set_value(1);
    QDir(album.filePath("output_unified")).removeRecursively();
    QElapsedTimer clock;
    clock.start();
    run(*window);
    EXPECT_LT(clock.elapsed(), 15000);
    EXPECT_TRUE(ui(window).log_text->toPlainText().contains("FFmpeg execution timeout")) << ui(window).log_text->toPlainText().toStdString();
    EXPECT_FALSE(QFileInfo::exists(output("song_unified.wav")));
}

TEST_F(WindowRunTest, CancelDuringTheEngineEndsWithoutDialogOrLogFile)
{
    auto window = open_window();
    run(*window, [&] {
        ASSERT_TRUE(process_events_until([&] { return ui(window).log_text->toPlainText().contains("【STEP 2】"); }));
        window->cancel_processing();
    });
    const QString pane = ui(window).log_text->toPlainText();
    EXPECT_TRUE(pane.contains("\n=== CANCEL REQUESTED ===\n"));
    EXPECT_TRUE(pane.endsWith("\n=== Processing cancelled ===\n"));
    EXPECT_EQ(window->status_text(), "Cancelled");
    EXPECT_TRUE(dialogs.shown.isEmpty());
    EXPECT_EQ(log_files(), QStringList());
    EXPECT_TRUE(ui(window).start_button->isEnabled());
    EXPECT_EQ(QDir(album.filePath("output_unified")).entryList({"*.m4a"}, QDir::Files), QStringList());
    EXPECT_FALSE(QFileInfo::exists(album.filePath("output_cd44")));
    EXPECT_EQ(leftovers(), QStringList());
    // The rows say the run was cancelled, not that their tracks failed.
    for (const QString& path : files)
        EXPECT_EQ(ui(window).file_list->status_of(path), RowStatus::Cancelled) << path.toStdString();
}

// Wherever a cancel lands, each row says "cancelled" or, where its unified
// file was written and kept, "done"; the log ends as cancelled; an output
// folder the run made and left empty goes.
TEST_F(WindowRunTest, ACancelAnywhereEndsAsCancelled)
{
    for (const char* point : {"Converting FLAC", "【STEP 1】", "<<< Iteration 1 >>>", "Saving files", "【STEP 3】"}) {
        SCOPED_TRACE(point);
        QDir(album.filePath("output_unified")).removeRecursively();
        auto window = open_window();
        run(*window, [&] {
            ASSERT_TRUE(process_events_until([&] { return ui(window).log_text->toPlainText().contains(QString::fromUtf8(point)); }));
            window->cancel_processing();
        });
        ASSERT_EQ(window->last_outcome()->ending, RunOutcome::Ending::Cancelled);
        const QString pane = ui(window).log_text->toPlainText();
        EXPECT_TRUE(pane.endsWith("\n=== Processing cancelled ===\n")) << pane.right(300).toStdString();
        for (const QString& path : files) {
            const RowStatus status = ui(window).file_list->status_of(path);
            EXPECT_TRUE(status == RowStatus::Cancelled || status == RowStatus::Done)
                << path.toStdString() << ": " << ui(window).file_list->status_text_of(path).toStdString();
            if (status == RowStatus::Done) {
                EXPECT_TRUE(window->last_outcome()->unified_outputs.count(path)) << path.toStdString();
            }
        }
        const QDir out(album.filePath("output_unified"));
        EXPECT_TRUE(!out.exists() || !out.isEmpty()) << "an empty output folder is left";
        EXPECT_EQ(leftovers(), QStringList());
    }
}

TEST_F(WindowRunTest, EngineFailureShowsTheErrorAfterTheButtonsAreBack)
{
    NoFfmpegAnywhere no_ffmpeg;
    auto window = open_window();
    ASSERT_TRUE(process_events_until([&] { return window->status_text() == "Warning: FFmpeg not found"; },
                                     std::chrono::seconds(5)));
    bool buttons_back = false;
    dialogs.on_show = [&](const QString&) {
        buttons_back = ui(window).start_button->isEnabled() && !ui(window).cancel_button->isEnabled();
    };
    files = {album.filePath("a.wav")};
    ui(window).file_list->clear_files();
    ui(window).file_list->add_file_or_folder(files[0]);
    run(*window);
    EXPECT_EQ(window->status_text(), "Error");
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_TRUE(dialogs.shown[0].startsWith("error|Processing Error|An error occurred:\n")) << dialogs.shown[0].toStdString();
    EXPECT_TRUE(buttons_back);
    EXPECT_TRUE(ui(window).log_text->toPlainText().contains("Error during processing:\n"));
    EXPECT_EQ(log_files(), QStringList());
}

TEST_F(WindowRunTest, ClosingDuringARunStopsItAndLeavesNothingBehind)
{
    // Long enough that the close lands while FFmpeg works.
    SineTone sine;
    sine.seconds = 120.0;
    sine.sample_rate = 96000;
    ASSERT_TRUE(write_sine_wav(album.filePath("long.wav"), sine, SF_FORMAT_PCM_24));
    files << album.filePath("long.wav");
    auto window = open_window();
    window->show();
    bool finished = false;
    QObject::connect(window.get(), &TonvaleGUI::run_finished, [&] { finished = true; });
    window->start_processing();
    ASSERT_TRUE(process_events_until([&] { return ui(window).log_text->toPlainText().contains("【STEP 2】"); }));
    // Asked first; No (the default) leaves the run at work.
    EXPECT_FALSE(window->close());
    EXPECT_EQ(dialogs.shown.last(), "question|Stop the Run?|A run is under way. Stop it and close?");
    EXPECT_FALSE(window->runs().cancel_requested());
    EXPECT_TRUE(window->run_thread_alive());
    dialogs.yes_no.push_back(true);
    const auto closing_started = std::chrono::steady_clock::now();
    EXPECT_FALSE(window->close());  // not yet: the run is stopping
    EXPECT_EQ(window->status_text(), "Cancelling...");
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(process_events_until([&] { return finished && !window->isVisible(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - closing_started, std::chrono::seconds(10));
    EXPECT_EQ(leftovers(), QStringList());
    EXPECT_EQ(log_files(), QStringList());
    EXPECT_FALSE(window->run_thread_alive());
}

}  // namespace

namespace {

// File > Process Library on a tree of three albums, one of two discs and
// one with a file that is no audio: the window shows the albums in the
// list's place with what will happen to each, runs album by album with
// the album in its status line and one bar over the whole library, shows
// how each album ended and the last album's chart, and ends with the
// albums' count and each problem album's reason; a second time everything
// is up to date, and Cancel writes nothing.
TEST_F(WindowRunTest, ALibraryRunsAlbumByAlbum)
{
    QTemporaryDir root;
    const QDir library(root.path());
    for (const char* file : {"Artist/Broken/01.wav", "Artist/First/01.wav", "Artist/First/02.wav", "Artist/Set/CD1/01.wav",
                             "Artist/Set/CD2/01.wav"}) {
        library.mkpath(QFileInfo(library.filePath(QString::fromUtf8(file))).path());
        ASSERT_TRUE(write_sine_wav(library.filePath(QString::fromUtf8(file)),
                                   {.peak_dbfs = file[14] == '2' ? -20.0 : -10.0, .seconds = 2}));
    }
    ASSERT_TRUE(write_bytes(library.filePath("Artist/Broken/02.wav"), QByteArray("RIFF0000WAVEnot really")));
    auto window = open_window();
    // One copy on and one off: each reaches every album as ticked.
    ui(window).option_alac_conversion->setChecked(true);
    ui(window).option_cd_format->setChecked(false);
    ui(window).option_save_log->setChecked(false);
    QStringList statuses;
    QObject::connect(window.get(), &TonvaleGUI::status_changed, [&](const QString& text) { statuses << text; });
    bool finished = false;
    QObject::connect(window.get(), &TonvaleGUI::run_finished, [&] { finished = true; });
    QList<int> bar;
    QObject::connect(ui(window).progress, &QProgressBar::valueChanged, [&](int value) { bar << value; });
    LibraryPanel* albums = ui(window).library_panel;
    QStringList plan_at_start;
    dialogs.on_show = [&](const QString& shown) {
        if (shown.startsWith("start|") && ui(window).list_pages->currentWidget() == albums)
            for (int i = 0; i < albums->album_count(); ++i)
                plan_at_start << albums->text(i, LibraryPanel::AlbumColumn) + " | "
                                     + albums->text(i, LibraryPanel::PlanColumn);
    };

    dialogs.yes_no = {true};
    dialogs.path_choices = {root.path()};
    ui(window).process_library_action->trigger();
    ASSERT_TRUE(process_events_until([&] { return finished && !window->processing(); }));
    window->process_log_queue();

    EXPECT_EQ(plan_at_start, (QStringList{"Artist/Broken | to do (not run before)", "Artist/First | to do (not run before)",
                                          "Artist/Set | to do (not run before)"}));
    ASSERT_GE(dialogs.shown.size(), 2);
    EXPECT_EQ(dialogs.shown[dialogs.shown.size() - 2], "start|Process Library|3 albums found: 3 to do, 0 up to date.");
    EXPECT_EQ(dialogs.shown.last(),
              "warning+folder|Library Run Complete|2 of 3 albums written, 0 up to date.\n\nWritten with problems:\n"
              "Artist/Broken: 1 of 2 not written (02.wav: not a readable audio file: Error in WAV file. No 'data' chunk "
              "marker.)\n\nLibrary: "
                  + QDir::toNativeSeparators(root.path()));
    EXPECT_FALSE(statuses.filter("Album 3 of 3 (Artist/Set): ").isEmpty()) << statuses.join('\n').toStdString();
    // One bar over the library: forward only, full at the end.
    EXPECT_GE(bar.size(), 6);
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << [&] {
        QStringList values;
        for (const int value : bar)
            values << QString::number(value);
        return values.join(' ').toStdString();
    }();
    EXPECT_EQ(ui(window).progress->value(), ui(window).progress->maximum());
    // Each album's row says how it ended; the chart is the last album's.
    EXPECT_EQ(ui(window).list_pages->currentWidget(), albums);
    EXPECT_EQ(albums->text(0, LibraryPanel::ResultColumn),
              "written with problems: 1 of 2 not written (02.wav: not a readable audio file: Error in WAV file. No "
              "'data' chunk marker.)");
    for (const int i : {1, 2})
        EXPECT_TRUE(albums->text(i, LibraryPanel::ResultColumn).startsWith("written: target "))
            << albums->text(i, LibraryPanel::ResultColumn).toStdString();
    ASSERT_TRUE(ui(window).loudness_chart->summary());
    EXPECT_EQ(ui(window).loudness_chart->summary()->rows.size(), 2u);
    EXPECT_EQ(ui(window).loudness_chart->summary()->rows[0].input_path, library.filePath("Artist/Set/CD1/01.wav"));
    EXPECT_TRUE(ui(window).loudness_chart->note->text().endsWith("Artist/Set"));
    EXPECT_TRUE(ui(window).loudness_chart->save_button->isEnabled());
    const QString pane = ui(window).log_text->toPlainText();
    EXPECT_TRUE(pane.contains("[2/3] Artist/First (2 tracks): written, target ")) << pane.toStdString();
    EXPECT_TRUE(pane.contains("Converged in iteration")) << "each album's own log is shown";
    for (const char* output : {"Artist/First/output_unified/01_unified.wav", "Artist/Set/output_unified/01_2_unified.wav",
                               "Artist/Set/output_unified/tonvale-album.json", "Artist/First/output_unified/alac/01.m4a",
                               "Artist/Set/output_unified/alac/01_2.m4a"})
        EXPECT_TRUE(QFileInfo::exists(library.filePath(QString::fromUtf8(output)))) << output;
    for (const char* album : {"Artist/First", "Artist/Set"}) {
        const QDir out(library.filePath(QString::fromUtf8(album) + QStringLiteral("/output_unified")));
        EXPECT_FALSE(out.exists(QStringLiteral("output_cd44"))) << album;
        EXPECT_TRUE(out.entryList({QStringLiteral("LUFS_processing_log_*.txt")}).isEmpty()) << album;
    }

    // Again: nothing to do but the album with a problem, and Cancel starts
    // nothing and gives the list back.
    ui(window).library_panel->back_button->click();
    EXPECT_EQ(ui(window).list_pages->currentWidget(), ui(window).file_list);
    finished = false;
    plan_at_start.clear();
    dialogs.yes_no = {false};
    window->start_library_run(root.path());
    EXPECT_EQ(dialogs.shown.last(), "start|Process Library|3 albums found: 1 to do, 2 up to date.");
    EXPECT_EQ(plan_at_start, (QStringList{"Artist/Broken | to do (its last run left problems)", "Artist/First | up to date",
                                          "Artist/Set | up to date"}));
    EXPECT_EQ(ui(window).list_pages->currentWidget(), ui(window).file_list);
    EXPECT_FALSE(window->processing());
    EXPECT_FALSE(finished);

    // Cancelled in its first album: that album says so, and so do those
    // the run never reached.
    dialogs.yes_no = {true};
    bool cancelled = false;
    QObject::connect(window.get(), &TonvaleGUI::status_changed, [&](const QString& text) {
        if (!cancelled && text.startsWith("Album 1 of 3")) {
            cancelled = true;
            window->cancel_processing();
        }
    });
    window->start_library_run(root.path());
    ASSERT_TRUE(process_events_until([&] { return finished && !window->processing(); }));
    EXPECT_EQ(window->status_text(), "Cancelled");
    EXPECT_EQ(albums->text(0, LibraryPanel::ResultColumn), "cancelled");
    for (const int i : {1, 2})
        EXPECT_EQ(albums->text(i, LibraryPanel::ResultColumn), "not reached: the run was cancelled");
}

}  // namespace
