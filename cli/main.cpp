// tonvale-cli: the album run of the window, without the window.

#include "base/constants.h"
#include "base/ffmpeg_runner.h"
#include "base/file_operations.h"
#include "base/run_marks.h"
#include "cli_host.h"
#include "cli_library_host.h"
#include "engine/worker_count.h"
#include "run/album_run.h"
#include "run/input_list.h"
#include "run/library_albums.h"
#include "run/library_run.h"
#include "run/run_report.h"

#include <functional>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

std::atomic<bool> g_cancel_requested{false};
// Held by a second interrupt's clean-up until the program ends there, so
// that the run, which ends quickly once its children are killed, cannot
// end the program under it; taken by main before it returns.
std::mutex g_ending;

void write_notice(const char* text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// The first Ctrl-C (or SIGTERM, SIGHUP) asks the run to stop at its next
// check point; a second one ends the program at once, after removing what
// the run had written under temporary names and killing its children.
void on_stop_request()
{
    if (!g_cancel_requested.exchange(true)) {
        write_notice("\n=== CANCEL REQUESTED ===\n");
        return;
    }
    g_ending.lock();  // never released: the program ends below
    tonvale::stop_child_processes();
    // A worker that starts a file after this sweep leaves it to the next
    // run in the folder, which removes what ended runs left.
    tonvale::remove_this_runs_files();
    write_notice("\n=== STOPPED ===\n");
    std::_Exit(130);
}

#ifdef _WIN32
// The C runtime calls a console's Ctrl-C handler on a thread of its own and
// resets it first.
extern "C" void on_interrupt(int signal)
{
    std::signal(signal, on_interrupt);
    std::thread(on_stop_request).detach();
}

void watch_stop_signals()
{
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
}
#else
// The signals are taken by one thread of their own, which may then do what
// no signal handler may: remove files, take locks. Must be called before any
// other thread starts, so that every thread inherits the blocked set.
void watch_stop_signals()
{
    // A closed pipe on standard output ends the output, never the run.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stop_set;
    sigemptyset(&stop_set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop_set, signal);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    std::thread([stop_set] {
        for (;;) {
            int received = 0;
            if (sigwait(&stop_set, &received) == 0)
                on_stop_request();
        }
    }).detach();
}
#endif

enum ExitStatus {
    EXIT_UNIFIED = 0,      // completed and wrote unified files
    EXIT_FAILED = 1,       // the run ended on its error path
    EXIT_BAD_ARGUMENTS = 2,
    EXIT_NOTHING_DONE = 3, // completed, but no unified file was written
    EXIT_PARTIAL = 4,      // completed and wrote unified files, but not for every input, or not every copy
    EXIT_CANCELLED = 130,
};

int usage_error(const QString& message)
{
    std::fprintf(stderr, "tonvale-cli: %s (see --help)\n", qPrintable(message));
    return EXIT_BAD_ARGUMENTS;
}

// Writes the run's report where --report asked; the status to end with.
// The report is made only when one is asked for: making it probes every
// input's format.
int write_report_file(const QString& path, const std::function<tonvale::RunReport()>& report, int status)
{
    if (path.isEmpty())
        return status;
    if (const QString error = tonvale::write_report(path, report()); !error.isEmpty()) {
        std::fprintf(stderr, "tonvale-cli: could not write the report %s: %s\n", qPrintable(QDir::toNativeSeparators(path)),
                     qPrintable(error));
        return status == EXIT_UNIFIED ? EXIT_PARTIAL : status;
    }
    std::printf("Report saved: %s\n", qPrintable(QDir::toNativeSeparators(path)));
    std::fflush(stdout);
    return status;
}

// A library run: checks ROOT, finds its albums and runs them.
int run_library_cli(const QString& root, const QStringList& paths, const tonvale::LibraryRunOptions& options, bool verbose,
                    const QString& report_path)
{
    if (!paths.isEmpty())
        return usage_error(QStringLiteral("--library takes no other files or folders: ") + paths.join(QLatin1Char(' ')));
    const QFileInfo info(root);
    if (const QString cause = tonvale::why_not_found(root); !cause.isEmpty())
        return usage_error(QStringLiteral("cannot read %1: %2").arg(root, cause));
    if (!info.isDir())
        return usage_error(QStringLiteral("--library takes a folder, not a file: ") + root);
    if (tonvale::is_inside_program_output(info.absoluteFilePath()))
        return usage_error(QStringLiteral("--library: %1 lies in a folder this program writes; give the library's own folder")
                               .arg(root));
    if (!info.isReadable() || !info.isExecutable()) {
        std::fprintf(stderr, "tonvale-cli: cannot read the folder %s\n", qPrintable(QDir::toNativeSeparators(root)));
        return EXIT_FAILED;
    }
    tonvale::LibraryScan scan = tonvale::find_library_albums(info.absoluteFilePath());
    if (options.shard)
        scan = tonvale::shard_of_scan(scan, info.absoluteFilePath(), *options.shard);
    tonvale::CliLibraryHost host(options.run, g_cancel_requested, verbose,
                                 options.analyse_only ? tonvale::RunMode::AnalyseOnly : tonvale::RunMode::Write);
    const tonvale::LibraryOutcome outcome = tonvale::run_library(scan, options, host);
    return write_report_file(
        report_path, [&] { return tonvale::report_of_library(outcome, options); }, outcome.exit_status());
}

}  // namespace

// The status a plain run ends with; lists the inputs with a fault on
// standard error.
static int exit_status(const tonvale::RunOutcome& outcome, const QStringList& inputs);

static int run_cli(int argc, char* argv[])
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
                                     QStringLiteral("Worker threads (default: half the processors, at least 2 and at most "
                                                    "all of them; %1 here).")
                                         .arg(default_workers),
                                     QStringLiteral("n"),
                                     QString::number(default_workers));
    const QCommandLineOption no_trim(QStringLiteral("no-trim"), QStringLiteral("Do not trim leading and trailing silence."));
    const QCommandLineOption no_alac(QStringLiteral("no-alac"), QStringLiteral("Do not make ALAC (M4A) copies."));
    const QCommandLineOption no_cd(QStringLiteral("no-cd"), QStringLiteral("Do not make 44.1 kHz/16-bit CD-format copies."));
    const QCommandLineOption no_log(QStringLiteral("no-log"), QStringLiteral("Do not save the processing log."));
    const QCommandLineOption library(QStringLiteral("library"),
                                     QStringLiteral("Process a library: every folder under ROOT that holds audio files is one "
                                                    "album (disc folders such as \"CD1\" join their set); albums whose "
                                                    "record shows them up to date are skipped."),
                                     QStringLiteral("ROOT"));
    const QCommandLineOption force(QStringLiteral("force"), QStringLiteral("With --library: run albums that are up to date too."));
    const QCommandLineOption dry_run(QStringLiteral("dry-run"),
                                     QStringLiteral("With --library: list the albums and what would be done; write nothing."));
    const QCommandLineOption verbose(QStringLiteral("verbose"), QStringLiteral("With --library: print every album's full log."));
    const QCommandLineOption album_jobs(
        QStringLiteral("album-jobs"),
        QStringLiteral("With --library: albums run at once, sharing the workers (default %1).")
            .arg(tonvale::DEFAULT_ALBUM_JOBS),
        QStringLiteral("n"), QString::number(tonvale::DEFAULT_ALBUM_JOBS));
    const QCommandLineOption shard(
        QStringLiteral("shard"),
        QStringLiteral("With --library: take only shard K of N, the albums whose path under ROOT hashes to K; the "
                       "same tree splits the same way on every machine. Albums another run holds are skipped."),
        QStringLiteral("K/N"));
    const QCommandLineOption analyse_only(
        QStringLiteral("analyse-only"),
        QStringLiteral("Measure and show the album's target and each track's planned gain and true peak; write "
                       "nothing beside the inputs (no output folder, no log)."));
    const QCommandLineOption loudness_tags(
        QStringLiteral("loudness-tags"),
        QStringLiteral("Write ReplayGain 2.0 loudness tags (track and album gain and peak, reference -18 LUFS) into "
                       "the unified files and their M4A and CD copies."));
    const QCommandLineOption output_format(
        QStringLiteral("output-format"),
        QStringLiteral("The unified files' container: wav (the default), flac, or same (FLAC for FLAC inputs, WAV for "
                       "the others). FLAC holds no float: float tracks become 24-bit FLAC."),
        QStringLiteral("wav|flac|same"));
    const QCommandLineOption report(QStringLiteral("report"),
                                    QStringLiteral("Write a report of the run for scripts: JSON when PATH ends in "
                                                   ".json, CSV when it ends in .csv."),
                                    QStringLiteral("PATH"));
    parser.addOptions({target_tp, max_iterations, workers, no_trim, no_alac, no_cd, no_log, loudness_tags, output_format, analyse_only, report,
                       library, force, dry_run, verbose, album_jobs, shard});

    if (!parser.parse(app.arguments()))
        return usage_error(parser.errorText());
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
    // A forgotten minus sign would clip every file; -200 would silence it.
    if (!ok || !std::isfinite(options.target_tp) || options.target_tp < tonvale::MIN_TARGET_TP
        || options.target_tp > tonvale::MAX_TARGET_TP)
        return usage_error(QStringLiteral("--target-tp takes a ceiling from -20 to 0 dBTP, not ")
                           + parser.value(target_tp));
    options.max_iterations = parser.value(max_iterations).toInt(&ok);
    if (!ok || options.max_iterations < 1)
        return usage_error(QStringLiteral("--max-iterations takes a whole number of 1 or more"));
    options.max_workers = parser.value(workers).toInt(&ok);
    if (!ok || options.max_workers < 1)
        return usage_error(QStringLiteral("--workers takes a whole number of 1 or more"));
    // What the command line names beats a settings file beside the program.
    options.target_tp_given = parser.isSet(target_tp);
    options.max_iterations_given = parser.isSet(max_iterations);
    options.silence_trimming = !parser.isSet(no_trim);
    options.alac_conversion = !parser.isSet(no_alac);
    options.cd_format = !parser.isSet(no_cd);
    options.save_log = !parser.isSet(no_log);
    // Without the option, a settings file may ask for the tags.
    if (parser.isSet(loudness_tags))
        options.loudness_tags = true;
    // Without the option, the settings file says, else WAV.
    if (parser.isSet(output_format)) {
        options.output_format = tonvale::parse_output_format(parser.value(output_format));
        if (!options.output_format)
            return usage_error(QStringLiteral("--output-format takes wav, flac or same, not ") + parser.value(output_format));
    }

    QString report_path;
    if (parser.isSet(report)) {
        const QFileInfo info(parser.value(report));
        const QString suffix = info.suffix().toLower();
        if (suffix != QLatin1String("json") && suffix != QLatin1String("csv"))
            return usage_error(QStringLiteral("--report takes a path ending in .json or .csv, not ") + parser.value(report));
        if (!info.absoluteDir().exists())
            return usage_error(QStringLiteral("--report: the folder %1 does not exist")
                                   .arg(QDir::toNativeSeparators(info.absolutePath())));
        if (info.isDir())
            return usage_error(QStringLiteral("--report takes a file, not a folder: ") + parser.value(report));
        report_path = info.absoluteFilePath();
    }
    const tonvale::RunMode mode = parser.isSet(analyse_only) ? tonvale::RunMode::AnalyseOnly : tonvale::RunMode::Write;
    // Which of the places a settings file may lie in gave this run its values.
    const std::optional<QString> settings_file = tonvale::settings_file_of_runs();
    std::printf("Settings file: %s\n", settings_file ? qPrintable(QDir::toNativeSeparators(*settings_file))
                                                     : "none (built-in defaults)");
    std::fflush(stdout);

    if (parser.isSet(library)) {
        const int jobs = parser.value(album_jobs).toInt(&ok);
        if (!ok || jobs < 1)
            return usage_error(QStringLiteral("--album-jobs takes a whole number of 1 or more"));
        if (parser.isSet(analyse_only) && parser.isSet(dry_run))
            return usage_error(QStringLiteral("--analyse-only and --dry-run do not go together"));
        std::optional<tonvale::LibraryShard> share;
        if (parser.isSet(shard)) {
            QString why;
            share = tonvale::parse_library_shard(parser.value(shard), &why);
            if (!share)
                return usage_error(why);
        }
        const tonvale::LibraryRunOptions library_options{.run = options,
                                                         .force = parser.isSet(force),
                                                         .dry_run = parser.isSet(dry_run),
                                                         .analyse_only = mode == tonvale::RunMode::AnalyseOnly,
                                                         .album_jobs = jobs,
                                                         .shard = share};
        return run_library_cli(parser.value(library), parser.positionalArguments(), library_options,
                               parser.isSet(verbose), report_path);
    }
    for (const QCommandLineOption* only_with_library : {&force, &dry_run, &verbose, &album_jobs, &shard})
        if (parser.isSet(*only_with_library))
            return usage_error(QStringLiteral("--%1 goes with --library").arg(only_with_library->names().first()));

    // The file list as the window builds it: accepted files once each,
    // folders scanned for their audio files.
    QStringList inputs;
    tonvale::DistinctFiles distinct;
    for (const QString& argument : parser.positionalArguments()) {
        const QFileInfo info(argument);
        QStringList candidates;
        // Not only regular files: the run skips a named pipe or a device
        // with a line naming it, like one found in a folder; and a name that
        // is not UTF-8, which it cannot open.
        if ((info.exists() || tonvale::is_undecodable_path(argument)) && !info.isDir()
            && tonvale::is_accepted_audio_file(argument))
            candidates << info.absoluteFilePath();
        else if (info.isDir())
            for (const QString& path : tonvale::collect_folder_audio_files(info.absoluteFilePath()))
                candidates << path;
        else if (tonvale::is_undecodable_path(argument))
            return usage_error(QStringLiteral("the name is not valid UTF-8: ")
                               + QString(argument).replace(QChar::ReplacementCharacter, QLatin1Char('?')));
        else if (const QString cause = tonvale::why_not_found(argument); !cause.isEmpty())
            return usage_error(QStringLiteral("cannot read %1: %2").arg(argument, cause));
        else
            return usage_error(QStringLiteral("not a WAV, FLAC or M4A file or a folder: ") + argument);
        for (const QString& path : candidates) {
            // Two names that are not UTF-8 may decode alike; the run names each.
            if (tonvale::is_undecodable_path(path)) {
                inputs << path;
                continue;
            }
            if (const std::optional<QString> first = distinct.take(path)) {
                std::printf("Skipped (same file as %s): %s\n", qPrintable(QDir::toNativeSeparators(*first)),
                            qPrintable(QDir::toNativeSeparators(path)));
                continue;
            }
            inputs << path;
        }
    }
    std::fflush(stdout);
    if (inputs.isEmpty())
        return usage_error(QStringLiteral("no audio files given"));

    tonvale::CliHost host(options, g_cancel_requested, stdout, tonvale::RunProgressTracker::plan_for(inputs, options, mode));
    const tonvale::RunOutcome outcome = tonvale::process_files(inputs, host, {}, mode);
    return write_report_file(
        report_path, [&] { return tonvale::report_of_run(outcome); }, exit_status(outcome, inputs));
}

static int exit_status(const tonvale::RunOutcome& outcome, const QStringList& inputs)
{
    switch (outcome.ending) {
    case tonvale::RunOutcome::Ending::Failed:
        return EXIT_FAILED;
    case tonvale::RunOutcome::Ending::Cancelled:
        return EXIT_CANCELLED;
    case tonvale::RunOutcome::Ending::Completed:
        break;
    }
    // One short list a script can read per kind of fault: the inputs without
    // a unified file, and those whose file missed the album's loudness.
    auto report = [&inputs](const char* what, const QStringList& paths) {
        if (paths.isEmpty())
            return;
        QStringList names;
        for (QString path : paths)
            names << QDir::toNativeSeparators(path.replace(QChar::ReplacementCharacter, QLatin1Char('?')));
        std::fprintf(stderr, "tonvale-cli: %s for %lld of %lld inputs: %s\n", what,
                     static_cast<long long>(names.size()), static_cast<long long>(inputs.size()),
                     qPrintable(names.join(QStringLiteral(", "))));
    };
    auto nothing = [&outcome](const char* what) {
        std::fprintf(stderr, "tonvale-cli: %s: %s\n", what,
                     qPrintable(outcome.stop_reason.isEmpty() ? QStringLiteral("the log says why") : outcome.stop_reason));
        return EXIT_NOTHING_DONE;
    };
    if (outcome.analysis_only) {
        if (!outcome.summary)
            return nothing("nothing analysed");
        report("no analysis", outcome.failed_inputs);
        return outcome.failed_inputs.isEmpty() ? EXIT_UNIFIED : EXIT_PARTIAL;
    }
    if (!outcome.unified_files_written)
        return nothing("no unified file written");
    if (outcome.all_made())
        return EXIT_UNIFIED;
    report("no unified file", outcome.failed_inputs);
    report("unified file off the album's loudness", outcome.off_target_inputs);
    report("no ALAC copy", outcome.failed_alac_copies());
    report("ALAC copy skipped", outcome.skipped_alac_copies);
    report("no CD copy", outcome.missing_cd_copies);
    report("no loudness tags", outcome.missing_loudness_tags);
    report("decoded with errors", outcome.decoded_with_errors);
    if (!outcome.no_album_gain.isEmpty())
        std::fprintf(stderr, "tonvale-cli: no album gain %s\n", qPrintable(outcome.no_album_gain));
    return EXIT_PARTIAL;
}

int main(int argc, char* argv[])
{
    watch_stop_signals();
    const int status = run_cli(argc, argv);
    const std::lock_guard ending(g_ending);
    return status;
}
