// tonvale-cli: the album run of the window, without the window.

#include "base/constants.h"
#include "cli_host.h"
#include "engine/worker_count.h"
#include "run/album_run.h"
#include "run/input_list.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

std::atomic<bool> g_cancel_requested{false};

// The first Ctrl-C asks the run to stop at its next check point; a second
// one ends the program at once.
extern "C" void on_interrupt(int)
{
    if (g_cancel_requested.exchange(true))
        std::_Exit(130);
#ifndef _WIN32
    static const char notice[] = "\n=== CANCEL REQUESTED ===\n";
    [[maybe_unused]] const auto written = ::write(2, notice, sizeof notice - 1);
#endif
}

enum ExitStatus {
    EXIT_UNIFIED = 0,      // completed and wrote unified files
    EXIT_FAILED = 1,       // the run ended on its error path
    EXIT_BAD_ARGUMENTS = 2,
    EXIT_NOTHING_DONE = 3, // completed, but no unified file was written
    EXIT_CANCELLED = 130,
};

int usage_error(const QCommandLineParser& parser, const QString& message)
{
    std::fprintf(stderr, "tonvale-cli: %s\n%s", qPrintable(message), qPrintable(parser.helpText()));
    return EXIT_BAD_ARGUMENTS;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tonvale-cli"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(tonvale::VERSION));

    const int default_workers = tonvale::default_worker_count(QThread::idealThreadCount());
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Brings WAV, FLAC and M4A files to one integrated loudness under a true-peak ceiling.\n"
        "Unified files are written to \"output_unified\" beside the first input."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("paths"), QStringLiteral("Audio files, or folders whose WAV, FLAC and M4A files are taken."),
                                 QStringLiteral("paths..."));
    const QCommandLineOption target_tp({QStringLiteral("target-tp")}, QStringLiteral("True-peak ceiling in dBTP (default -0.5)."),
                                       QStringLiteral("dBTP"), QStringLiteral("-0.5"));
    const QCommandLineOption max_iterations({QStringLiteral("max-iterations")}, QStringLiteral("Iteration limit (default 10)."),
                                            QStringLiteral("n"), QString::number(tonvale::DEFAULT_MAX_ITERATIONS));
    const QCommandLineOption workers({QStringLiteral("workers")},
                                     QStringLiteral("Worker threads (default %1).").arg(default_workers), QStringLiteral("n"),
                                     QString::number(default_workers));
    const QCommandLineOption no_trim(QStringLiteral("no-trim"), QStringLiteral("Do not trim leading and trailing silence."));
    const QCommandLineOption no_alac(QStringLiteral("no-alac"), QStringLiteral("Do not make ALAC (M4A) copies."));
    const QCommandLineOption no_cd(QStringLiteral("no-cd"), QStringLiteral("Do not make 44.1 kHz/16-bit CD-format copies."));
    const QCommandLineOption no_log(QStringLiteral("no-log"), QStringLiteral("Do not save the processing log."));
    parser.addOptions({target_tp, max_iterations, workers, no_trim, no_alac, no_cd, no_log});

    if (!parser.parse(app.arguments()))
        return usage_error(parser, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return EXIT_SUCCESS;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("tonvale-cli %s\n", tonvale::VERSION);
        return EXIT_SUCCESS;
    }

    tonvale::RunOptions options;
    bool ok = false;
    options.target_tp = parser.value(target_tp).toDouble(&ok);
    if (!ok)
        return usage_error(parser, QStringLiteral("--target-tp takes a number"));
    options.max_iterations = parser.value(max_iterations).toInt(&ok);
    if (!ok || options.max_iterations < 1)
        return usage_error(parser, QStringLiteral("--max-iterations takes a whole number of 1 or more"));
    options.max_workers = parser.value(workers).toInt(&ok);
    if (!ok || options.max_workers < 1)
        return usage_error(parser, QStringLiteral("--workers takes a whole number of 1 or more"));
    options.silence_trimming = !parser.isSet(no_trim);
    options.alac_conversion = !parser.isSet(no_alac);
    options.cd_format = !parser.isSet(no_cd);
    options.save_log = !parser.isSet(no_log);

    // The file list as the window builds it: accepted files once each,
    // folders scanned for their audio files.
    QStringList inputs;
    for (const QString& argument : parser.positionalArguments()) {
        const QFileInfo info(argument);
        QStringList candidates;
        if (info.isFile() && tonvale::is_accepted_audio_file(argument))
            candidates << info.absoluteFilePath();
        else if (info.isDir())
            for (const QString& path : tonvale::collect_folder_audio_files(info.absoluteFilePath()))
                candidates << path;
        else
            return usage_error(parser, QStringLiteral("not a WAV, FLAC or M4A file or a folder: ") + argument);
        for (const QString& path : candidates)
            if (!inputs.contains(path))
                inputs << path;
    }
    if (inputs.isEmpty())
        return usage_error(parser, QStringLiteral("no audio files given"));

    std::signal(SIGINT, on_interrupt);
    tonvale::CliHost host(options, g_cancel_requested);
    const tonvale::RunOutcome outcome = tonvale::process_files(inputs, host);
    switch (outcome.ending) {
    case tonvale::RunOutcome::Ending::Failed:
        return EXIT_FAILED;
    case tonvale::RunOutcome::Ending::Cancelled:
        return EXIT_CANCELLED;
    case tonvale::RunOutcome::Ending::Completed:
        break;
    }
    return outcome.unified_files_written ? EXIT_UNIFIED : EXIT_NOTHING_DONE;
}
