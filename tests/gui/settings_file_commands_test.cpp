/*
 * Runs saving, loading and start-up reading of the YAML settings through a real TonvaleGUI, with
 * files in temporary folders and dialogs answered from a script. A test queues a path in
 * path_choices, runs a command, drains the log queue, then compares the panel, status line, log
 * and recorded dialogs. Start-up reading depends on order: the file and the redirected folders
 * must be in place before the window is opened.
 */
#include "settings_file_commands.h"

#include "base/program_location.h"
#include "setting_row.h"
#include "settings_panel.h"
#include "support/audio_fixtures.h"
#include "support/scoped_environment.h"
#include "tonvale_gui.h"
#include "window_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>

using namespace tonvale;
using namespace tonvale::gui;
using namespace tonvale::gui::testing;
using namespace tonvale::testing;

namespace {

// googletest builds a new instance for each test, so no files, dialogs or answers carry over from
// one test to the next.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running without its folders.
        ASSERT_TRUE(program_dir.isValid());
        ASSERT_TRUE(user_dir.isValid());
    }

    // Start-up messages are drained from the queue before the window is handed over, so log_text
    // can be compared at once.
    std::unique_ptr<TonvaleGUI> open_window()
    {
        auto window = std::make_unique<TonvaleGUI>(WindowOptions{{}, 4});
        window->process_log_queue();
        return window;
    }

    QString user_file(const QString& name, const QByteArray& text)
    {
        const QString path = QDir(user_dir.path()).filePath(name);
        // ASSERT_TRUE needs a function returning void, so a failed write is reported with
        // EXPECT_TRUE and the path is returned all the same.
        EXPECT_TRUE(write_bytes(path, text));
        return path;
    }

    QTemporaryDir program_dir;
    QTemporaryDir user_dir;
    // Must stay declared after program_dir: members are built in this order, and this one needs
    // the folder's path. It is also destroyed first, while the folder still exists.
    ScopedProgramDirectory scoped_program{program_dir.path()};
    ScriptedDialogs dialogs;
};

TEST_F(SettingsFileTest, SavedSettingsComeBackThroughLoad)
{
    auto window = open_window();
    // Starting from the panel's own settings fills the fields not named below, so the whole struct
    // can be compared after loading.
    PanelSettings chosen = ui(window).settings_panel->settings();
    chosen.target_tp = -1.3;
    chosen.max_iter = 7;
    chosen.max_workers = 3;
    chosen.tp_convergence = 0.025;
    chosen.silence_threshold = -47.25;  // as a file may hold it
    chosen.head_keep = 1.5;
    chosen.alac_timeout = 240;
    ui(window).settings_panel->set_settings(chosen);

    const QString path = QDir(user_dir.path()).filePath(QStringLiteral("mine.yaml"));
    dialogs.path_choices = {path};
    ui(window).save_settings_action->trigger();
    window->process_log_queue();
    // value(0) gives an empty string when no dialog was recorded, so the check fails instead of
    // reading out of range.
    EXPECT_EQ(dialogs.shown.value(0), "save|Save Settings File|tonvale.yaml");
    EXPECT_EQ(window->status_text(), "Settings saved: mine.yaml");
    EXPECT_TRUE(ui(window).log_text->toPlainText().endsWith("Settings saved to: mine.yaml\nFull path: " + path + "\n"));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(saved.readAll());
    // The file holds one decimal. -47.25 is exact in binary and lies halfway, and the tie goes to
    // the even digit, giving -47.2.
    EXPECT_TRUE(text.contains("  threshold_db: -47.2\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("  max_workers: 3\n"));
    // Pins the length of the file, so a setting added to it or dropped from it shows up here.
    EXPECT_EQ(text.count(QLatin1Char('\n')), 27);

    // With all three groups back at their defaults, the chosen values can only return from the
    // file.
    ui(window).settings_panel->reset_processing_settings();
    ui(window).settings_panel->reset_silence_settings();
    ui(window).settings_panel->reset_timeout_settings();
    // The save dialog took the earlier path off the queue, so the load dialog needs its own.
    dialogs.path_choices = {path};
    ui(window).load_settings_action->trigger();
    window->process_log_queue();
    // The one field that lost precision on its way through the file.
    chosen.silence_threshold = -47.2;
    EXPECT_EQ(ui(window).settings_panel->settings(), chosen);
    EXPECT_EQ(window->status_text(), "Settings loaded: mine.yaml");
    EXPECT_TRUE(ui(window).log_text->toPlainText().endsWith("Settings loaded from: mine.yaml\n"));

    // Cancelled dialogs change nothing.
    ui(window).save_settings_action->trigger();
    // path_choices is empty by now, so both dialogs return an empty string, as a cancelled dialog
    // does.
    ui(window).load_settings_action->trigger();
    EXPECT_EQ(ui(window).settings_panel->settings(), chosen);
}

TEST_F(SettingsFileTest, LoadRefusesEmptyAndBrokenFiles)
{
    auto window = open_window();
    const PanelSettings before = ui(window).settings_panel->settings();
    // dialog_start is only a prefix, because details of the error may follow it. panel_changes
    // says whether the faulty file still leaves a mark on the panel.
    struct Case {
        QByteArray text;
        QString dialog_start;
        bool panel_changes;
    } cases[] = {
        {"", "error|Load Error|Invalid or empty YAML file", false},
        {"{}\n", "error|Load Error|Invalid or empty YAML file", false},
        {"processing: [1, 2\n", "error|Load Error|Invalid YAML format:\n", false},
        {"- a\n- b\n", "error|Load Error|Could not load settings:\n", false},
        // Values read before the fault stay set.
        {"processing:\n  max_iterations: 3\nsilence_trimming: [1]\n", "error|Load Error|Could not load settings:\n", true},
    };
    for (const Case& c : cases) {
        // Undoes what the previous case may have set, so that panel_changes speaks of this case
        // alone.
        ui(window).settings_panel->set_settings(before);
        dialogs.shown.clear();
        dialogs.path_choices = {user_file(QStringLiteral("x.yaml"), c.text)};
        window->settings_file().load_config_from_file();
        // The file dialog comes first and the error second. The size is asserted because shown[1]
        // is read next.
        ASSERT_EQ(dialogs.shown.size(), 2) << c.text.toStdString();
        EXPECT_TRUE(dialogs.shown[1].startsWith(c.dialog_start)) << dialogs.shown[1].toStdString();
        EXPECT_EQ(ui(window).settings_panel->settings() != before, c.panel_changes) << c.text.toStdString();
    }
    // Nothing resets the panel after the final case, so this reads its max_iterations. That case
    // has to stay last.
    EXPECT_EQ(ui(window).settings_panel->settings().max_iter, 3);
}

TEST_F(SettingsFileTest, StartUpReadsTonvaleYamlBesideTheProgram)
{
    {
        // Opened before the loop below writes tonvale.yaml, so the program's folder is still
        // empty.
        auto window = open_window();
        EXPECT_EQ(ui(window).log_text->toPlainText(), "No configuration file found - using default settings.\n");
        EXPECT_EQ(ui(window).settings_panel->settings(), ui(window).settings_panel->default_settings());
    }
    // In log, {error} marks the place of a message whose wording is not checked.
    struct Case {
        QByteArray text;
        QString log;
        double target_tp;
        int max_workers;
        int max_iter;
    } cases[] = {
        {"processing:\n  target_tp_db: -1.0\n  max_workers: 2\n", "Configuration loaded from: tonvale.yaml\n", -1.0, 2, 10},
        // Keys missing from the file take the file's defaults, workers a plain 4.
        {"ffmpeg:\n  check_timeout: 20\n", "Configuration loaded from: tonvale.yaml\n", -0.5, 4, 10},
        {"", "Configuration loaded from: tonvale.yaml\n", -0.5, 4, 10},
        {"processing:\n  max_iterations: 5\nsilence_trimming:\n",
         "Configuration loaded from: tonvale.yaml\nCould not load config file: {error}\nUsing default settings.\n", -0.5, 4, 5},
        {"processing: [\n", "Could not load config file: {error}\nUsing default settings.\n", -0.5, 4, 10},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(write_bytes(QDir(program_dir.path()).filePath(QStringLiteral("tonvale.yaml")), c.text));
        auto window = open_window();
        const QString log = ui(window).log_text->toPlainText();
        // A log with {error} splits into two parts, the text before and after the message. Without
        // it there is one part, which must both begin and end the log.
        const QStringList parts = c.log.split(QStringLiteral("{error}"));
        EXPECT_TRUE(log.startsWith(parts.first()) && log.endsWith(parts.last())) << log.toStdString();
        if (parts.size() > 1) {
            // {error} is 7 characters long, so the log must be longer than the fixed text around
            // it: some message has to be there.
            EXPECT_GT(log.size(), c.log.size() - 7);
        }
        const PanelSettings read = ui(window).settings_panel->settings();
        EXPECT_DOUBLE_EQ(read.target_tp, c.target_tp) << c.text.toStdString();
        EXPECT_EQ(read.max_workers, c.max_workers) << c.text.toStdString();
        EXPECT_EQ(read.max_iter, c.max_iter) << c.text.toStdString();
        // A file that parses but fails while its values are read leaves config empty too, even
        // though the log already says it was loaded.
        EXPECT_EQ(window->settings_file().config.has_value(), parts.size() == 1) << c.text.toStdString();
    }
}

TEST_F(SettingsFileTest, ASavedFileIsTheOneTheNextStartReads)
{
    PanelSettings chosen;
    {
        auto window = open_window();
        chosen = ui(window).settings_panel->settings();
        chosen.min_duration = 0.12;
        chosen.true_peak_timeout = 77;
        ui(window).settings_panel->set_settings(chosen);
        // The very path that start-up reads, so the second window finds this file without any
        // dialog.
        dialogs.path_choices = {QDir(program_dir.path()).filePath(QStringLiteral("tonvale.yaml"))};
        window->settings_file().save_settings_to_file();
    }
    auto window = open_window();
    EXPECT_EQ(ui(window).settings_panel->settings(), chosen);
}

}  // namespace

// "Save Settings" proposes the user's own folder, which an installed program
// can write; the next window with no settings file beside the program reads
// the file saved there.
TEST_F(SettingsFileTest, SettingsSavedInTheUsersFolderAreReadAtTheNextStart)
{
    QTemporaryDir config_home;
    // Set before the first window opens and before user_settings_file() is called, so that path
    // falls inside the temporary folder and not in the real user's.
    ScopedEnvironmentVariable xdg("XDG_CONFIG_HOME", config_home.path());
    auto window = open_window();
    PanelSettings chosen = ui(window).settings_panel->settings();
    chosen.silence_threshold = -42.0;
    chosen.true_peak_timeout = 45;
    ui(window).settings_panel->set_settings(chosen);
    dialogs.path_choices = {user_settings_file()};
    ui(window).save_settings_action->trigger();
    EXPECT_EQ(dialogs.last_directory, QDir(config_home.path()).filePath("tonvale"));
    // config_home started out empty, so the tonvale subfolder had to be made along the way.
    ASSERT_TRUE(QFileInfo::exists(QDir(config_home.path()).filePath("tonvale/tonvale.yaml")));

    const auto next = open_window();
    EXPECT_EQ(ui(next).settings_panel->settings(), chosen);
    EXPECT_TRUE(ui(next).log_text->toPlainText().startsWith("Configuration loaded from: " + QDir::toNativeSeparators(user_settings_file())))
        << ui(next).log_text->toPlainText().toStdString();

    // A file beside the program comes first.
    ASSERT_TRUE(write_bytes(QDir(program_dir.path()).filePath("tonvale.yaml"), "silence_trimming:\n  threshold_db: -55.0\n"));
    // The file in the user's folder still says -42.0, so -55.0 shows which one won. The unnamed
    // window lives until the end of this statement, long enough for the read.
    EXPECT_EQ(ui(open_window()).settings_panel->var_silence_threshold->value(), -55.0);
}

