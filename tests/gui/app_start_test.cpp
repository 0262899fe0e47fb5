/*
 * Starts the main window under controlled conditions and checks what a user meets first: menus,
 * layout, restored state, the FFmpeg warning, start-up errors and installed files. Several tests
 * point the program folder at an empty temporary directory before they build a window, so that no
 * file beside the real program has a say. Dialogs are scripted, with their texts recorded and
 * their paths chosen in advance. Layout and background results settle only while events are
 * processed, so the tests run the event loop before they measure. The last two tests start
 * separate processes instead, the built program and a CMake install.
 */
#include "app_start.h"

#include "file_list_panel.h"
#include "settings_panel.h"
#include "support/scoped_environment.h"
#include "tonvale_gui.h"
#include "window_fixtures.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QAction>
#include <QSplitter>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

#include <algorithm>
#include <stdexcept>

using namespace tonvale::gui;
using namespace tonvale::gui::testing;
using namespace tonvale::testing;

namespace {

TEST(WindowStart, TitleSizeMenusAndAbout)
{
    // The scoped objects stand before the window, so they are in force while it is built and, as
    // locals are destroyed in reverse order, still are when it goes.
    QTemporaryDir program_dir;
    ScopedProgramDirectory scoped(program_dir.path());
    ScriptedDialogs dialogs;
    TonvaleGUI window({{}, 4});
    EXPECT_EQ(window.windowTitle(), "Tonvale - GUI Version 3.0");
    // 1000 x 750 where the screen has room, never under the minimum.
    EXPECT_EQ(window.size(), QSize(1000, 750)
                                 .boundedTo(QGuiApplication::primaryScreen()->availableSize())
                                 .expandedTo(window.minimumSizeHint()));
    // Each menu is flattened to one line, separators as `-`, so that a moved, renamed or missing
    // entry shows in a single comparison. Only the menu titles lose their `&`; entry texts are
    // compared as they are.
    QStringList menus;
    for (QAction* menu : window.menuBar()->actions()) {
        QStringList entries;
        for (QAction* entry : menu->menu()->actions())
            entries << (entry->isSeparator() ? QStringLiteral("-") : entry->text());
        menus << menu->text().remove(QLatin1Char('&')) + ": " + entries.join(", ");
    }
    EXPECT_EQ(menus, (QStringList{"File: Add Files..., Add Folder..., -, Process Library..., -, Open Output Folder, Save Report..., -, Clear List, -, Exit",
                                  "Edit: Undo, Redo, -, Sort by Name, Sort by Track Number",
                                  "Settings: Save Settings to File, Load Settings from File, Reset to Defaults",
                                  "Help: About"}));
    EXPECT_EQ(ui(window).add_files_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    EXPECT_EQ(ui(window).exit_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));

    ui(window).about_action->trigger();
    ASSERT_EQ(dialogs.shown.size(), 1);
    // A recorded dialog is one string of kind, title and text with `|` between them. value() gives
    // an empty string for a missing index, so a short list fails a check and does not crash the
    // test.
    const QStringList about = dialogs.shown[0].split(QLatin1Char('|'));
    EXPECT_EQ(about.value(1), "About Tonvale");
    const QStringList lines = about.value(2).split(QLatin1Char('\n'));
    EXPECT_EQ(lines.value(0), "Tonvale GUI Version 3.0");
    EXPECT_EQ(lines.value(12), "Use the \"Processing Options\" checkboxes to enable/disable optional features.");
    EXPECT_EQ(lines.size(), 18);  // 17 lines and the final line end
}

// The two halves start equal; made as small as it goes, the window cuts
// no button's, box's or label's text.
TEST(WindowStart, HalvesStartEqualAndNothingIsCutAtTheMinimumSize)
{
    QTemporaryDir program_dir;
    ScopedProgramDirectory scoped(program_dir.path());
    TonvaleGUI window({{}, 4});
    window.show();
    window.resize(1000, 750);
    // The new size reaches the child widgets only once events are handled; widths read before that
    // could be old ones.
    QCoreApplication::processEvents();
    const QWidget* left = ui(window).halves->widget(0);
    // Climbs three parents from the panel to the widget compared with the left half. The count
    // depends on how the panel is nested, so a wrapper added or removed there must be followed
    // here.
    const QWidget* right = ui(window).settings_panel->parentWidget()->parentWidget()->parentWidget();
    EXPECT_NEAR(left->width(), right->width(), 2);

    window.resize(10, 10);
    QCoreApplication::processEvents();
    // A width above the 10 asked for shows that the window stopped at its minimum, the size at
    // which the texts are judged.
    EXPECT_GT(window.width(), 10);
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        // Hidden widgets may never have been laid out, so their width says nothing.
        if (!widget->isVisible())
            continue;
        QString text;
        // Check boxes are buttons to Qt as well, so this branch covers them. Labels that wrap are
        // left out, because they can get narrower by taking more lines.
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        else if (auto* label = qobject_cast<QLabel*>(widget); label && !label->wordWrap())
            text = label->text();
        if (text.isEmpty())
            continue;
        // A control made narrow on purpose is judged at that width.
        EXPECT_GE(widget->width(), std::min(widget->minimumSizeHint().width(), widget->maximumWidth()))
            << text.toStdString();
    }
}

// A second window comes back as the first was closed: its size, the
// divider between the halves, the option ticks and the folder each file
// dialog was last in.
TEST(WindowStart, TheNextWindowComesBackAsTheLastOneWasLeft)
{
    QTemporaryDir program_dir;
    ScopedProgramDirectory scoped(program_dir.path());
    QTemporaryDir config_home;
    // A fresh configuration folder keeps the state passed between the two windows apart from the
    // user's own settings.
    ScopedEnvironmentVariable xdg("XDG_CONFIG_HOME", config_home.path());
    QTemporaryDir album;
    ScriptedDialogs dialogs;
    QList<int> halves;
    {
        TonvaleGUI first({{}, 4});
        first.show();
        first.resize(1180, 700);
        QCoreApplication::processEvents();
        ui(first).halves->setSizes({700, 400});
        // A splitter fits the sizes it is given to the room it has, so 700 and 400 may come out as
        // other numbers. The sizes it really took are kept for the comparison.
        halves = ui(first).halves->sizes();
        ui(first).option_alac_conversion->setChecked(false);
        ui(first).option_save_log->setChecked(false);
        ui(first).option_output_format->setCurrentIndex(2);
        dialogs.path_choices = {album.path()};
        ui(first).add_folder_action->trigger();
        // The first window is closed, then destroyed at the end of this block, before the second
        // is built: what the second shows has to come from stored state.
        EXPECT_TRUE(first.close());
    }
    TonvaleGUI next({{}, 4});
    next.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(next.size(), QSize(1180, 700));
    EXPECT_EQ(ui(next).halves->sizes(), halves);
    // The boxes the first window left alone are checked along with the two it cleared, which tells
    // a tick restored one by one from all of them being set alike.
    EXPECT_TRUE(ui(next).option_silence_trimming->isChecked());
    EXPECT_FALSE(ui(next).option_alac_conversion->isChecked());
    EXPECT_TRUE(ui(next).option_cd_format->isChecked());
    EXPECT_FALSE(ui(next).option_save_log->isChecked());
    EXPECT_EQ(ui(next).option_output_format->currentText(), QStringLiteral("Same as input"));
    // "Add Folder" opens beside the album added last: the next album is
    // likely its sibling.
    ui(next).add_folder_action->trigger();
    EXPECT_EQ(dialogs.last_directory, QFileInfo(album.path()).absolutePath());
}

// On a small screen (1024 x 600; CTest runs this on one, and it skips on a
// larger) the whole window is on it, status line included: on a fresh start,
// and when it was last left larger, or off the screen's edge.
TEST(WindowStart, TheWholeWindowIsOnASmallScreen)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    if (screen.height() > 700)
        GTEST_SKIP() << "needs a small screen; CTest runs it as WindowStart.TheWholeWindowIsOnASmallScreen.At1024x600";
    QTemporaryDir program_dir;
    ScopedProgramDirectory scoped(program_dir.path());
    QTemporaryDir config_home;
    ScopedEnvironmentVariable xdg("XDG_CONFIG_HOME", config_home.path());
    auto whole_on_screen = [&](TonvaleGUI& window, const char* when) {
        window.show();
        QCoreApplication::processEvents();
        // frameGeometry includes the title bar and borders, so a window whose contents fit but
        // whose title bar is off the screen fails here.
        EXPECT_TRUE(screen.contains(window.frameGeometry())) << when;
        const QLabel* status = ui(window).status_label;
        // A widget's own position is relative to its parent; mapTo turns it into window
        // coordinates, which can be compared with the window's rectangle.
        const QRect status_box(status->mapTo(&window, QPoint(0, 0)), status->size());
        EXPECT_TRUE(window.rect().contains(status_box)) << when << ": the status line is cut";
        EXPECT_TRUE(status->isVisible()) << when;
    };
    {
        TonvaleGUI fresh({{}, 4});
        whole_on_screen(fresh, "fresh start");
        // Left as a larger screen had room for, and partly off its edge.
        fresh.setGeometry(400, 300, 1000, 750);
        // The geometry asked for ends at x 1400 and y 1050, both beyond a 1024 x 600 screen, so
        // the next window has to be moved and made smaller to fit.
        QCoreApplication::processEvents();
        EXPECT_TRUE(fresh.close());
    }
    TonvaleGUI next({{}, 4});
    whole_on_screen(next, "restored");
}

TEST(WindowStart, FfmpegBannerOnlyWhenFfmpegCannotBeFound)
{
    ScriptedDialogs dialogs;
    {
        NoFfmpegAnywhere no_ffmpeg;
        TonvaleGUI window({{}, 4});
        EXPECT_EQ(window.status_text(), "Ready");
        // The search for FFmpeg reports only after the window is up: the status reads Ready at
        // first and changes while events run. The wait ends as soon as it does and gives up after
        // 5 s.
        ASSERT_TRUE(process_events_until([&] { return window.status_text() != "Ready"; }, std::chrono::seconds(5)));
        // Log lines pass through a queue, emptied here by hand so that the pane holds the banner
        // before it is compared.
        window.process_log_queue();
        const QString rule(44, QLatin1Char('='));
        // How to get FFmpeg where this runs: a package manager here.
        const QString banner = rule + "\nWARNING: FFmpeg not found!\n" + rule
                               + "\nFFmpeg is required for LUFS processing.\n\nPlease do one of the following:\n"
                                 "1. Install it with your package manager,\n"
                                 "   for example: sudo apt install ffmpeg\n"
                                 "2. Or place an ffmpeg program in the same\n"
                                 "   folder as this program\n"
                               + rule + "\n\n";
        // Every line fits the log pane as the window shows it.
        window.show();
        QCoreApplication::processEvents();
        // Lines are measured in the pane's own font against its viewport, which leaves out the
        // frame and any scroll bar.
        const QFontMetrics metrics(ui(window).log_text->font());
        for (const QString& line : banner.split('\n'))
            EXPECT_LE(metrics.horizontalAdvance(line), ui(window).log_text->viewport()->width()) << line.toStdString();
        EXPECT_EQ(ui(window).log_text->toPlainText(),
                  "No configuration file found - using default settings.\n" + banner);
        EXPECT_EQ(window.status_text(), "Warning: FFmpeg not found");
    }
    QTemporaryDir program_dir;
    ScopedProgramDirectory scoped(program_dir.path());
    TonvaleGUI window({{}, 4});
    // The condition never holds, so events run for the full 800 ms and a warning has time to
    // appear before its absence is checked. FFmpeg must be reachable outside the program folder,
    // which is empty here.
    process_events_until([] { return false; }, std::chrono::milliseconds(800));
    EXPECT_EQ(window.status_text(), "Ready");
    EXPECT_EQ(ui(window).log_text->toPlainText(), "No configuration file found - using default settings.\n");
    // `dialogs` outlives both windows, so this covers the first one too: the missing FFmpeg is
    // told in the log and the status line, not in a box.
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

TEST(WindowStart, FailureWhileBuildingTheWindowLeavesALogAndStatusOne)
{
    QTemporaryDir program_dir;
    ScopedProgramDirectory scoped(program_dir.path());
    ScriptedDialogs dialogs;
    // The window comes from a function passed in, so a failure can be forced without breaking a
    // real panel. run_main_window has to catch the exception and turn it into exit status 1.
    const int status = run_main_window({}, [](const QStringList&) -> std::unique_ptr<TonvaleGUI> {
        throw std::runtime_error("the panel could not be built");
    });
    EXPECT_EQ(status, 1);
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_TRUE(dialogs.shown[0].startsWith(
        "error|Startup Error|Failed to start Tonvale GUI:\n\nthe panel could not be built\n\nPlease check that:\n1. "));
    // The log is expected in the program folder, here the temporary one, and names the step that
    // failed as well as the error.
    QFile log(QDir(program_dir.path()).filePath(QStringLiteral("tonvale_gui_error.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.startsWith("Error starting GUI: the panel could not be built\n\nFailed during: creating the window"))
        << text.toStdString();
}

TEST(WindowStart, IconIsFoundBesideTheProgramOrInTheInstalledDataFolder)
{
    QTemporaryDir root;
    QDir(root.path()).mkpath(QStringLiteral("bin"));
    QDir(root.path()).mkpath(QStringLiteral("share/tonvale"));
    // With bin as the program folder, the installed data folder is its sibling, ../share/tonvale.
    // While both are empty the path comes back empty.
    ScopedProgramDirectory scoped(root.filePath(QStringLiteral("bin")));
    EXPECT_EQ(get_icon_path(), QString());
    const QString beside = root.filePath(QStringLiteral("bin/tonvale_gui.ico"));
    QFile(TONVALE_ICON).copy(beside);
    EXPECT_EQ(get_icon_path(), beside);
    const QString installed = root.filePath(QStringLiteral("share/tonvale/tonvale_gui.ico"));
    QFile(TONVALE_ICON).copy(installed);
    // The icon beside the program is still there, so this also fixes the order: the installed one
    // wins.
    EXPECT_EQ(get_icon_path(), installed);
    EXPECT_FALSE(QIcon(installed).isNull());
}

TEST(WindowStart, ProgramWithoutADisplaySaysSoInOneLine)
{
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes along with the display variables, since a test run set to a platform
    // such as offscreen would pass it on and the program could start without a display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(TONVALE_GUI), {});
    // Also fails when the program could not be started or still runs after 30 s.
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_NE(program.exitCode(), 0);
    const QString said = QString::fromUtf8(program.readAllStandardError());
    // Any further message on standard error, from Qt for instance, would raise the count.
    EXPECT_EQ(said.count(QLatin1Char('\n')), 1) << said.toStdString();
    EXPECT_TRUE(said.contains("tonvale-cli")) << said.toStdString();
}

TEST(WindowStart, InstallPutsProgramsIconAndDesktopEntryInPlace)
{
    QTemporaryDir prefix;
    QProcess install;
    // The temporary prefix replaces the configured one, so nothing is installed into the system.
    // `--install` does not build, so the programs must have been built before.
    install.start(QStringLiteral("cmake"), {"--install", QStringLiteral(TONVALE_BUILD_DIR), "--prefix", prefix.path()});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    for (const char* file : {"bin/tonvale", "bin/tonvale-cli", "share/tonvale/tonvale_gui.ico",
                             "share/icons/hicolor/256x256/apps/tonvale.png", "share/applications/tonvale.desktop"})
        EXPECT_TRUE(QFileInfo::exists(prefix.filePath(QString::fromLatin1(file)))) << file;
    QFile desktop(prefix.filePath(QStringLiteral("share/applications/tonvale.desktop")));
    ASSERT_TRUE(desktop.open(QIODevice::ReadOnly));
    const QString entry = QString::fromUtf8(desktop.readAll());
    // %F is the desktop entry code for a list of files, so several files opened together go to one
    // start of the program. The line end in the search makes sure that nothing follows it.
    EXPECT_TRUE(entry.contains("Exec=tonvale %F\n"));
    // Types in a desktop entry are separated by semicolons; searching with one keeps audio/mp4
    // from matching a longer type that begins alike.
    for (const char* type : {"audio/x-wav", "audio/flac", "audio/mp4"})
        EXPECT_TRUE(entry.contains(QString::fromLatin1(type) + ";")) << type;
}

}  // namespace
