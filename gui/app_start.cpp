/*
 * Takes the process from its command line to an open window and an exit status. Help and version
 * requests are answered first, then the display is checked, and after that comes the QApplication
 * that the window needs. The code that builds and shows the window keeps the name of its current
 * stage, so an exception caught there is reported together with the stage it broke. The failure
 * report tries the console, a dialog and a log file in turn, and a failed log write does not stop
 * the rest.
 */
#include "app_start.h"

#include "base/constants.h"
#include "base/program_location.h"
#include "dialogs.h"
#include "stop_signals.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QTextStream>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <shellscalingapi.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tonvale::gui {

namespace {

void print(const QString& text)
{
    // The byte array is a temporary that lives to the end of this statement, long enough for
    // fputs; a pointer kept for later would dangle.
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputs("\n", stdout);
    // Flushed on each call, so that the text is out before report_startup_failure waits for Enter,
    // even where standard output is buffered.
    std::fflush(stdout);
}

bool standard_input_is_terminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

// Without a display Qt would end the process with its own platform-plugin
// error; say plainly what to do instead.
bool display_available()
{
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    // A variable that is set but empty counts as missing. QT_QPA_PLATFORM is enough by itself,
    // since a platform such as offscreen needs no display server.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
           || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
#endif
}

}  // namespace

QString get_icon_path()
{
    const QDir program(program_directory());
    const QString name = QStringLiteral("tonvale_gui.ico");
    // The installed place is tried first. For a program in /opt/x/bin, the first candidate is
    // /opt/x/bin/../share/tonvale/tonvale_gui.ico, returned as
    // /opt/x/share/tonvale/tonvale_gui.ico.
    for (const QString& candidate :
         {program.filePath(QStringLiteral("../share/tonvale/") + name), program.filePath(name)}) {
        if (QFileInfo(candidate).isFile())
            return QDir::cleanPath(candidate);
    }
    return {};
}

int report_startup_failure(const QString& description, const QString& failed_step)
{
    const QString message = QStringLiteral("Error starting GUI: ") + description + QStringLiteral("\n\n")
                            + QStringLiteral("Failed during: ") + failed_step + QStringLiteral("\n");
    print(message);

    // A message box needs a QApplication. The cast gives null both when there is no application
    // object and when it is a plain QCoreApplication, and then a printed warning takes the
    // dialog's place.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        dialogs().error(nullptr, QStringLiteral("Startup Error"),
                        QStringLiteral("Failed to start Tonvale GUI:\n\n") + description
                            + QStringLiteral("\n\nPlease check that:\n"
                                             "1. The Tonvale program files are complete and beside the program\n"
                                             "2. The libraries it needs are installed (Qt, libsndfile, libsoxr, "
                                             "TagLib, yaml-cpp, ICU)\n"
                                             "3. FFmpeg and the Qt platform plugins are properly installed"));
    } else {
        print(QStringLiteral("Warning: Could not display error dialog: no application window can be shown"));
    }

    const QString log_path = QDir(program_directory()).filePath(QStringLiteral("tonvale_gui_error.log"));
    QFile log(log_path);
    const QByteArray bytes = message.toUtf8();
    // Truncate leaves just the latest failure in the log. The flush is part of the test because
    // write may merely fill a buffer, so a full disk can show up as late as here.
    if (log.open(QIODevice::WriteOnly | QIODevice::Truncate) && log.write(bytes) == bytes.size() && log.flush())
        print(QStringLiteral("\nError log saved to: ") + QDir::toNativeSeparators(QFileInfo(log_path).absoluteFilePath()));
    else
        print(QStringLiteral("Warning: Could not save error log: ") + log.errorString());

    // Keeps a console window open until the message is read. With input from a pipe or none at all
    // there is nobody to press Enter, so the wait is skipped.
    if (standard_input_is_terminal()) {
        print(QStringLiteral("\nPress Enter to exit..."));
        std::string line;
        std::getline(std::cin, line);
    }
    return 1;
}

int run_main_window(const QStringList& arguments, const WindowFactory& make_window)
{
    // Declared outside the try block so that the handlers can read it; set it before each new
    // stage, or a failure is reported under the previous one.
    QString step = QStringLiteral("creating the window");
    try {
        QStringList paths;
        for (const QString& argument : arguments)
            paths << QFileInfo(argument).absoluteFilePath();
        // An empty factory selects the standard window. The window belongs to the try block: after
        // an exception it is destroyed before the handler opens the error dialog, and on a normal
        // return before the caller's QApplication goes.
        std::unique_ptr<TonvaleGUI> window =
            make_window ? make_window(paths) : std::make_unique<TonvaleGUI>(WindowOptions{paths, std::nullopt});

        step = QStringLiteral("setting the window icon");
        // Neither a missing icon nor a null one stops the start; the first passes silently, the
        // second prints a warning.
        const QString icon_path = get_icon_path();
        if (!icon_path.isEmpty()) {
            const QIcon icon(icon_path);
            if (icon.isNull())
                print(QStringLiteral("Warning: Could not set window icon: cannot read ") + icon_path);
            else
                window->setWindowIcon(icon);
        }

        step = QStringLiteral("showing the window");
        window->show();
        window->raise();
        window->activateWindow();

        step = QStringLiteral("running the event loop");
        return QApplication::exec();
    } catch (const std::exception& error) {
        return report_startup_failure(QString::fromUtf8(error.what()), step);
    } catch (...) {
        return report_startup_failure(QStringLiteral("unknown error"), step);
    }
}

namespace {

// The window's command line: its options, and the paths it lists.
void describe_command_line(QCommandLineParser& parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Opens the window that brings an album's WAV, FLAC and M4A files to one integrated loudness\n"
                       "under a true-peak ceiling, with the given files and folders listed."));
    parser.addHelpOption();
    parser.addVersionOption();
    // This entry serves the help text. The paths for the window are taken from the application's
    // argument list in start_application, not from this parser.
    parser.addPositionalArgument(QStringLiteral("paths"),
                                 QStringLiteral("Audio files, or folders whose WAV, FLAC and M4A files are listed."),
                                 QStringLiteral("[paths...]"));
}

// "--help" and "--version" answer on standard output without a display;
// the status to end with, or nothing when the window is to open.
std::optional<int> answer_without_window(int argc, char** argv)
{
    bool asked = false;
    // Works on the raw arguments, before a Qt application object exists. The scan ends at "--", so
    // "-- --help" names a file called --help and opens the window.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        for (const char* flag : {"-h", "--help", "--help-all", "-v", "--version"})
            asked = asked || std::strcmp(argv[i], flag) == 0;
    if (!asked)
        return std::nullopt;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tonvale"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(VERSION));
    QCommandLineParser parser;
    describe_command_line(parser);
    // parse, unlike process, leaves reporting and exiting to the caller. "--help --foo" therefore
    // ends here with a message on standard error and status 2.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "tonvale: %s (see --help)\n", qPrintable(parser.errorText()));
        return 2;
    }
    // Tested before help, so a command line with both flags prints the version.
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("tonvale %s\n", VERSION);
        return 0;
    }
    std::fputs(qPrintable(parser.helpText()), stdout);
    return 0;
}

}  // namespace

int start_application(int argc, char** argv, const WindowFactory& make_window)
{
    if (const std::optional<int> status = answer_without_window(argc, argv))
        return *status;
#ifdef _WIN32
    // System-DPI-aware, as the window's layout in pixels assumes; a failure
    // (the process already declared otherwise) changes nothing.
    SetProcessDpiAwareness(PROCESS_SYSTEM_DPI_AWARE);
#endif
    if (!display_available()) {
        std::fputs("tonvale: no display to open the window on (DISPLAY is not set); "
                   "run tonvale-cli to process files from the command line.\n",
                   stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tonvale"));
    QApplication::setApplicationVersion(QString::fromLatin1(VERSION));
    // The base name of the desktop entry, by which a Linux desktop matches the window to its
    // launcher and icon.
    QApplication::setDesktopFileName(QStringLiteral("tonvale"));
    // Looks the window up when a signal arrives, because it does not exist yet at this point.
    // Top-level widgets include dialogs, hence the cast.
    watch_stop_signals([] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = qobject_cast<TonvaleGUI*>(widget))
                window->close_for_stop_request();
        }
    });
    // QApplication has already taken out the options it handles itself, such as "-style fusion";
    // mid(1) drops the program name.
    const int status = run_main_window(QApplication::arguments().mid(1), make_window);
    // Runs after the window is destroyed and while the application object still exists.
    hold_back_stop_signals();
    return status;
}

}  // namespace tonvale::gui
