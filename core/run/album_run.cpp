#include "run/album_run.h"

#include "base/ffmpeg_runner.h"
#include "base/file_operations.h"
#include "base/number_format.h"
#include "base/output_sink.h"
#include "base/run_marks.h"
#include "conversion/input_conversion.h"
#include "run/input_list.h"
#include "engine/loudness_tagging.h"
#include "engine/tonvale.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tonvale {

void RunHost::let_log_settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void RunHost::progress(const ProgressEvent&) {}

QString processing_log_name(const QDateTime& local_time)
{
    return QStringLiteral("LUFS_processing_log_") + local_time.toString(QStringLiteral("yyyyMMdd_HHmmss"))
           + QStringLiteral(".txt");
}

namespace {

// Stands in for standard output during a run: every write becomes one log
// message of the run's host, in the order of the writes.
class LogRedirector : public OutputSink {
public:
    explicit LogRedirector(RunHost& host) : _host(host) {}
    void write(const QString& text) override { _host.log(text); }

private:
    RunHost& _host;
};

// Hands the stages' progress to the run's host, and keeps, for the ending,
// why an input fell out of the run.
class ProgressForwarder : public ProgressSink {
public:
    explicit ProgressForwarder(RunHost& host) : _host(host) {}

    void progress(const ProgressEvent& event) override
    {
        {
            const std::lock_guard lock(_mutex);
            const bool copy = event.stage == RunStage::Alac || event.stage == RunStage::Cd;
            if (event.kind == ProgressEvent::Kind::StageStarted && copy)
                _copy_stages_started.insert(event.stage);
            if (event.kind == ProgressEvent::Kind::FileFinished) {
                if (!event.output.isEmpty())
                    _outputs[event.stage][event.file] = event.output;
                if (copy)
                    _copies[event.stage][event.file] = event;
                else if (event.outcome != FileOutcome::Done)
                    _reasons[event.file] = event.detail;
            }
        }
        _host.progress(event);
    }

    std::map<QString, QString> reasons() const
    {
        const std::lock_guard lock(_mutex);
        return _reasons;
    }

    // The files `stage` wrote, by input.
    std::map<QString, QString> outputs(RunStage stage) const
    {
        const std::lock_guard lock(_mutex);
        const auto found = _outputs.find(stage);
        return found != _outputs.end() ? found->second : std::map<QString, QString>();
    }

    bool stage_started(RunStage stage) const
    {
        const std::lock_guard lock(_mutex);
        return _copy_stages_started.count(stage) > 0;
    }

    // An input of `written` without a copy from `stage`: why, and whether
    // the stage skipped it rather than failed.
    struct MissingCopy {
        QString input;
        QString reason;
        bool skipped = false;
    };
    std::vector<MissingCopy> missing_copies(RunStage stage, const QStringList& written, const QString& prefix,
                                            const QString& unknown) const
    {
        const std::lock_guard lock(_mutex);
        std::vector<MissingCopy> missing;
        const auto found = _copies.find(stage);
        for (const QString& input : written) {
            if (found == _copies.end() || !found->second.count(input)) {
                missing.push_back({input, unknown});
                continue;
            }
            const ProgressEvent& event = found->second.at(input);
            if (event.outcome == FileOutcome::Done)
                continue;
            QString reason = event.detail.startsWith(prefix) ? event.detail.mid(prefix.size()) : event.detail;
            missing.push_back({input, reason.isEmpty() ? unknown : reason, event.outcome == FileOutcome::Skipped});
        }
        return missing;
    }

private:
    RunHost& _host;
    mutable std::mutex _mutex;
    std::map<QString, QString> _reasons;
    std::set<RunStage> _copy_stages_started;
    std::map<RunStage, std::map<QString, ProgressEvent>> _copies;
    std::map<RunStage, std::map<QString, QString>> _outputs;
};

// Installs the redirector and puts the remembered sink back, at the latest
// when the run ends by an error.
// A run that shares the process redirects only its own threads.
class RedirectedOutput {
public:
    explicit RedirectedOutput(RunHost& host) : _this_thread(host.shares_the_process())
    {
        auto redirector = std::make_shared<LogRedirector>(host);
        if (_this_thread) {
            _previous = thread_output_sink();
            set_thread_output_sink(std::move(redirector));
        } else {
            _previous = set_output_sink(std::move(redirector));
        }
    }
    ~RedirectedOutput() { restore(); }
    void restore()
    {
        if (_active && _this_thread)
            set_thread_output_sink(_previous);
        else if (_active)
            set_output_sink(_previous);
        _active = false;
    }

private:
    bool _this_thread;
    std::shared_ptr<OutputSink> _previous;
    bool _active = true;
};

QString enabled(bool on)
{
    return on ? QStringLiteral("ENABLED") : QStringLiteral("DISABLED");
}

// The options as the run goes by them, resolved from the front end's
// values and the settings files.
void print_options_block(const RunSettings& settings, RunMode mode)
{
    print_line(QStringLiteral("\n【Processing Options】"));
    print_line(QStringLiteral("  LUFS Normalization: ENABLED (always)"));
    print_line(QStringLiteral("  Target True Peak: ") + shortest_number(settings.target_tp_db) + QStringLiteral(" dB"));
    print_line(QStringLiteral("  Max Iterations: %1").arg(settings.max_iterations));
    print_line(QStringLiteral("  Max Workers: %1").arg(settings.worker_limit));
    print_line(QStringLiteral("  TP Convergence Margin: ") + shortest_number(settings.tp_convergence_margin)
               + QStringLiteral(" dB"));
    print_line(QStringLiteral("  Silence Detection: Min Duration ") + shortest_number(settings.silence_min_duration)
               + QStringLiteral("s, Frame Length ") + shortest_number(settings.silence_frame_length) + QStringLiteral("s"));
    print_line(QStringLiteral("  FFmpeg Timeouts: Check %1s, True Peak %2s, ALAC %3s")
                   .arg(settings.ffmpeg_check_timeout)
                   .arg(settings.true_peak_timeout)
                   .arg(settings.alac_timeout));
    print_line(QStringLiteral("  Silence Trimming: ") + enabled(settings.silence_trimming));
    print_line(QStringLiteral("  ALAC Conversion: ") + enabled(settings.alac_conversion));
    print_line(QStringLiteral("  CD Format Conversion: ") + enabled(settings.cd_format));
    print_line(QStringLiteral("  Save Log: ") + enabled(settings.save_log));
    // The two additions to the block show only when on.
    if (settings.loudness_tags)
        print_line(QStringLiteral("  Loudness Tags: ENABLED"));
    if (mode == RunMode::AnalyseOnly)
        print_line(QStringLiteral("  Analysis Only: ENABLED (nothing is written)"));
    print_line();
}

// The settings the run went by, for its report.
std::vector<std::pair<QString, QVariant>> effective_settings(const RunSettings& settings, RunMode mode)
{
    return {
        {QStringLiteral("target_tp_db"), settings.target_tp_db},
        {QStringLiteral("max_iterations"), settings.max_iterations},
        {QStringLiteral("max_workers"), settings.worker_limit},
        {QStringLiteral("tp_convergence_margin_db"), settings.tp_convergence_margin},
        {QStringLiteral("silence_trimming"), settings.silence_trimming},
        {QStringLiteral("silence_threshold_db"), settings.silence_threshold_db},
        {QStringLiteral("silence_min_duration_s"), settings.silence_min_duration},
        {QStringLiteral("head_keep_s"), settings.head_keep},
        {QStringLiteral("tail_keep_s"), settings.tail_keep},
        {QStringLiteral("silence_frame_length_s"), settings.silence_frame_length},
        {QStringLiteral("alac_conversion"), settings.alac_conversion},
        {QStringLiteral("cd_format"), settings.cd_format},
        {QStringLiteral("save_log"), settings.save_log},
        {QStringLiteral("loudness_tags"), settings.loudness_tags},
        {QStringLiteral("analysis_only"), mode == RunMode::AnalyseOnly},
    };
}

// A run killed where none of its code could clean up left its marked files
// and folders behind; they go, with one line saying what went: the
// intermediate folders by name, the half-written and temporary files counted.
void remove_what_ended_runs_left(const QString& output_dir)
{
    QStringList folders;
    int staged = 0;
    int temporary = 0;
    for (const QString& folder : folders_marked_by_runs_into(output_dir))
        for (const QString& path : remove_marked(folder, MarkedBy::EndedRuns)) {
            if (path.endsWith(QLatin1String(".part")))
                ++staged;
            else if (QFileInfo(path).fileName().startsWith(QLatin1String("trimmed")))
                folders << QDir::toNativeSeparators(path);
            else
                ++temporary;
        }
    QStringList parts = folders;
    if (staged > 0)
        parts << QStringLiteral("%1 half-written file(s)").arg(staged);
    if (temporary > 0)
        parts << QStringLiteral("%1 temporary file(s) or folder(s)").arg(temporary);
    if (!parts.isEmpty())
        print_line(QStringLiteral("Removed what an interrupted run left behind: ") + parts.join(QStringLiteral(", ")));
}

// Where a failure arose, for the error text.
struct Stage {
    QString name = QStringLiteral("start of the run");
};

}  // namespace

SettingsSources settings_sources(const RunOptions& options)
{
    SettingsSources sources;
    sources.target_tp_db = options.target_tp;
    sources.max_iterations = options.max_iterations;
    sources.max_workers = options.max_workers;
    sources.verbose = false;
    sources.panel = options.panel;
    if (options.target_tp_given)
        sources.given_target_tp_db = options.target_tp;
    if (options.max_iterations_given)
        sources.given_max_iterations = options.max_iterations;
    sources.loudness_tags = options.loudness_tags;
    sources.silence_trimming = options.silence_trimming;
    sources.alac_conversion = options.alac_conversion;
    sources.cd_format = options.cd_format;
    sources.save_log = options.save_log;
    return sources;
}

RunOutcome process_files(const QStringList& input_files, RunHost& host, const QString& chosen_output_dir,
                         RunMode mode)
{
    const bool analysis_only = mode == RunMode::AnalyseOnly;
    RunOutcome outcome;
    Stage stage;
    // A front end that stopped the children of an earlier run lets this one
    // start its own.
    allow_child_processes();
    // Converted inputs live in a folder of this run's own, removed with it
    // after the passes, whatever happens.
    // Made with the first FLAC or M4A input: a run over WAV files keeps
    // nothing in the temporary folder.
    std::optional<QTemporaryDir> temp_dir;

    auto progress = std::make_shared<ProgressForwarder>(host);
    try {
        RedirectedOutput redirected(host);
        std::optional<ScopedProgressSink> process_progress;
        std::optional<ScopedThreadProgressSink> thread_progress;
        if (host.shares_the_process())
            thread_progress.emplace(progress);
        else
            process_progress.emplace(progress);

        const QString output_dir =
            !chosen_output_dir.isEmpty()
                ? chosen_output_dir
                : QDir(QFileInfo(input_files.value(0)).absolutePath()).filePath(QStringLiteral("output_unified"));
        outcome.output_dir = output_dir;
        outcome.inputs = input_files;
        outcome.analysis_only = analysis_only;
        // A run that only measures keeps even its trimmed files in the
        // temporary folder, and touches nothing beside the inputs.
        if (analysis_only) {
            temp_dir.emplace(QDir(QDir::tempPath()).filePath(marked_template(QStringLiteral("tonvale_run_"))));
            if (!temp_dir->isValid())
                throw std::runtime_error(("Cannot create a temporary folder: " + temp_dir->errorString()).toStdString());
        } else {
            note_run_output_dir(output_dir);
            remove_what_ended_runs_left(output_dir);
        }

        stage.name = QStringLiteral("conversion of the inputs");
        QStringList wav_files;
        // Converted file -> the input it came from.
        std::map<QString, QString> converted_inputs;
        auto needs_conversion = [](const QString& path) {
            const QString lower = path.toLower();
            return lower.endsWith(QLatin1String(".flac")) || lower.endsWith(QLatin1String(".m4a"));
        };
        const int to_convert = static_cast<int>(std::count_if(input_files.begin(), input_files.end(), needs_conversion));
        int converted_count = 0;
        if (to_convert > 0)
            report_stage(RunStage::Conversion, to_convert);
        for (const QString& path : input_files) {
            if (host.cancel_requested()) {
                print_line(QStringLiteral("\n=== Processing cancelled by user ===\n"));
                break;
            }
            const QString lower = path.toLower();
            const QString name = QFileInfo(path).fileName();
            // The path of a name that is not UTF-8 is a lossy decoding,
            // which opens nothing.
            if (is_undecodable_path(path)) {
                print_line(QStringLiteral("Skipped (file name is not valid UTF-8): ") + shown_file_name(path));
                outcome.failed_inputs << path;
                report_file(RunStage::Conversion, path, needs_conversion(path) ? ++converted_count : 0,
                            needs_conversion(path) ? to_convert : 0, FileOutcome::Skipped,
                            QStringLiteral("file name is not valid UTF-8"));
                continue;
            }
            // A named pipe, a device or a folder would be waited on, or
            // misread, by everything that opens it.
            if (!is_regular_file(path)) {
                // Gone since it was listed, a link that leads nowhere or in a
                // circle: the system's words; else what it is not.
                QString why = why_not_found(path);
                if (!why.isEmpty())
                    why[0] = why[0].toLower();
                else
                    why = QStringLiteral("not a regular file");
                print_line(QStringLiteral("Skipped (%1): ").arg(why) + QDir::toNativeSeparators(path));
                outcome.failed_inputs << path;
                report_file(RunStage::Conversion, path, needs_conversion(path) ? ++converted_count : 0,
                            needs_conversion(path) ? to_convert : 0, FileOutcome::Skipped, why);
                continue;
            }
            if (lower.endsWith(QLatin1String(".wav"))) {
                wav_files << path;
                continue;
            }
            const bool flac = lower.endsWith(QLatin1String(".flac"));
            if (!flac && !lower.endsWith(QLatin1String(".m4a")))
                continue;
            print_line((flac ? QStringLiteral("Converting FLAC: ") : QStringLiteral("Converting M4A: ")) + name);
            if (!temp_dir)
                temp_dir.emplace(QDir(QDir::tempPath()).filePath(marked_template(QStringLiteral("tonvale_run_"))));
            const std::optional<QString> converted =
                !temp_dir->isValid() ? std::nullopt
                : flac               ? convert_flac_to_temp_wav(path, temp_dir->path(), true)
                                     : convert_m4a_to_temp_wav(path, temp_dir->path(), true);
            if (converted) {
                wav_files << *converted;
                converted_inputs.emplace(*converted, path);
                alias_progress_path(*converted, path);
            } else {
                print_line(QStringLiteral("  Failed to convert: ") + name);
                outcome.failed_inputs << path;
            }
            report_file(RunStage::Conversion, path, ++converted_count, to_convert,
                        converted ? FileOutcome::Done : FileOutcome::Failed,
                        converted ? QString()
                        : ffmpeg_executable_found()
                            ? QStringLiteral("could not be converted")
                            : QStringLiteral("could not be converted: FFmpeg was not found"));
        }
        if (wav_files.isEmpty() && !input_files.isEmpty())
            outcome.stop_reason = ffmpeg_executable_found() || to_convert == 0
                                      ? QStringLiteral("no input could be read or converted")
                                      : QStringLiteral("no input could be converted: FFmpeg, which converts FLAC "
                                                       "and M4A files, was not found");

        stage.name = QStringLiteral("reading the run's options");
        const ResolvedSettings resolved = resolve_settings(settings_sources(host.run_options()));
        const RunSettings& settings = resolved.settings;

        if (!host.cancel_requested() && !wav_files.isEmpty()) {
            stage.name = QStringLiteral("engine construction");
            for (const QString& note : resolved.notes)
                print_line(note);
            Tonvale engine(settings, [&host] { return host.cancel_requested(); });
            print_options_block(settings, mode);
            outcome.settings = effective_settings(settings, mode);
            engine.analysis_only = analysis_only;
            if (analysis_only)
                engine.intermediate_dir = temp_dir->path();

            stage.name = QStringLiteral("loudness unification");
            // Outputs and report rows carry the inputs' own names.
            for (const auto& [converted, input] : converted_inputs)
                engine.input_sources[converted] = input;
            const auto saved_files = engine.unify_lufs(wav_files, output_dir, settings.silence_trimming);
            const bool any_success =
                saved_files && std::any_of(saved_files->begin(), saved_files->end(), [](const auto& s) { return s.success; });
            outcome.unified_files_written = any_success;
            outcome.summary = engine.last_summary;
            auto input_of = [&converted_inputs](const QString& path) {
                const auto converted = converted_inputs.find(path);
                return converted != converted_inputs.end() ? converted->second : path;
            };
            for (const QString& path : saved_files ? engine.last_unwritten_inputs : wav_files)
                outcome.failed_inputs << input_of(path);
            if (saved_files)
                for (const QString& path : engine.last_off_target_inputs)
                    outcome.off_target_inputs << input_of(path);
            if (!saved_files)
                outcome.stop_reason = engine.last_stop_reason;
            else if (!any_success && !analysis_only)
                outcome.stop_reason = QStringLiteral("no unified file could be written");

            if (any_success && !host.cancel_requested()) {
                stage.name = QStringLiteral("ALAC conversion");
                if (settings.alac_conversion)
                    engine.perform_final_alac_conversion(*saved_files, output_dir);
                else
                    print_line(QStringLiteral("\n[ALAC Conversion SKIPPED - Option disabled]"));
                stage.name = QStringLiteral("CD format conversion");
                // A cancel during the ALAC pass starts no CD copy either.
                if (settings.cd_format && !host.cancel_requested())
                    engine.convert_to_cd_format(*saved_files, output_dir);
                else if (!settings.cd_format)
                    print_line(QStringLiteral("\n[CD Format Conversion SKIPPED - Option disabled]"));

                if (settings.loudness_tags && !host.cancel_requested()) {
                    stage.name = QStringLiteral("loudness tags");
                    const auto unified = progress->outputs(RunStage::Saving);
                    const auto m4a = progress->outputs(RunStage::Alac);
                    const auto cd = progress->outputs(RunStage::Cd);
                    auto path_of = [](const std::map<QString, QString>& paths, const QString& input) {
                        const auto found = paths.find(input);
                        return found != paths.end() ? found->second : QString();
                    };
                    // In the album's order: the album is measured as it plays.
                    std::vector<TrackToTag> tracks;
                    for (const QString& input : input_files)
                        for (const ReportRow& row : outcome.summary ? outcome.summary->rows : std::vector<ReportRow>())
                            if (row.input_path == input && unified.count(input))
                                tracks.push_back({input, unified.at(input), path_of(m4a, input), path_of(cd, input),
                                                  row.measurable ? std::optional<double>(row.after_lufs) : std::nullopt,
                                                  row.after_tp_fine});
                    for (const auto& [input, reason] : write_album_loudness_tags(
                             tracks, {engine.dynamic_workers.value_or(engine.max_workers), engine.true_peak_timeout,
                                      [&host] { return host.cancel_requested(); }})) {
                        outcome.missing_loudness_tags << input;
                        outcome.tag_reasons[input] = reason;
                    }
                }

                // A copy asked for and not made leaves the run short of what
                // it was asked, however well the unified files came out.
                if (!host.cancel_requested()) {
                    QStringList written;
                    for (const QString& path : wav_files)
                        if (const QString input = input_of(path); !outcome.failed_inputs.contains(input))
                            written << input;
                    if (settings.alac_conversion)
                        for (const auto& missing : progress->missing_copies(
                                 RunStage::Alac, written, QStringLiteral("no ALAC copy: "),
                                 QStringLiteral("the ALAC conversion did not run"))) {
                            outcome.missing_alac_copies << missing.input;
                            outcome.alac_reasons[missing.input] = missing.reason;
                            if (missing.skipped)
                                outcome.skipped_alac_copies << missing.input;
                        }
                    // No CD stage at all: every unified file already is in CD format.
                    if (settings.cd_format && progress->stage_started(RunStage::Cd))
                        for (const auto& missing : progress->missing_copies(
                                 RunStage::Cd, written, QStringLiteral("no CD copy: "),
                                 QStringLiteral("the CD conversion did not finish"))) {
                            outcome.missing_cd_copies << missing.input;
                            outcome.cd_reasons[missing.input] = missing.reason;
                        }
                }
            }
        }

        outcome.unified_outputs = progress->outputs(RunStage::Saving);
        outcome.m4a_outputs = progress->outputs(RunStage::Alac);
        outcome.cd_outputs = progress->outputs(RunStage::Cd);

        stage.name = QStringLiteral("completion");
        const std::map<QString, QString> reasons = progress->reasons();
        for (const QString& input : outcome.failed_inputs) {
            const auto reason = reasons.find(input);
            outcome.reasons[input] = reason != reasons.end() && !reason->second.isEmpty()
                                         ? reason->second
                                         : QStringLiteral("no unified file was written");
        }
        redirected.restore();
        const bool cancelled = host.cancel_requested();
        if (cancelled) {
            host.log(QStringLiteral("\n=== Processing cancelled ===\n"));
            host.status(QStringLiteral("Cancelled"));
            outcome.ending = RunOutcome::Ending::Cancelled;
        } else {
            host.log(analysis_only ? QStringLiteral("\n=== Analysis completed ===\n")
                                   : QStringLiteral("\n=== All processing completed ===\n"));
            host.status(describe_ending(outcome).status);
        }
        host.let_log_settle();

        if (!cancelled && !analysis_only) {
            if (settings.save_log) {
                stage.name = QStringLiteral("saving the processing log");
                const QString text = host.log_text().trimmed();
                if (!text.isEmpty()) {
                    // Two runs that end within one second each keep their
                    // log: the later one takes "…_2.txt" and so on.
                    const QString first_name = processing_log_name(QDateTime::currentDateTime());
                    QString log_filename = first_name;
                    // The name is taken first (an empty file, made only if
                    // no other run has it), then the log is written aside and
                    // renamed over it: a complete log or none.
                    QFile reserved(QDir(output_dir).filePath(log_filename));
                    bool opened = reserved.open(QIODevice::WriteOnly | QIODevice::NewOnly);
                    for (int n = 2; !opened && reserved.exists() && n < 1000; ++n) {
                        log_filename = file_stem(first_name) + QStringLiteral("_%1.txt").arg(n);
                        reserved.setFileName(QDir(output_dir).filePath(log_filename));
                        opened = reserved.open(QIODevice::WriteOnly | QIODevice::NewOnly);
                    }
                    const QString log_path = reserved.fileName();
                    QString error = opened ? QString() : reserved.errorString();
                    reserved.close();
                    if (opened) {
                        error = write_file_whole(log_path, text.toUtf8());
                        if (!error.isEmpty())
                            QFile::remove(log_path);
                    }
                    if (error.isEmpty()) {
                        outcome.log_file = log_path;
                        host.log(QStringLiteral("\nProcessing log saved: ") + QDir::toNativeSeparators(log_path)
                                 + QStringLiteral("\n"));
                    } else {
                        host.log(QStringLiteral("\nWarning: Could not save log file: ") + error + QStringLiteral("\n"));
                    }
                }
            } else {
                host.log(QStringLiteral("\n[Log Save SKIPPED - Option disabled]\n"));
            }
        }

        host.complete();
        return outcome;
    } catch (const std::exception& error) {
        // The redirect is gone with the scope above.
        const QString description = QString::fromUtf8(error.what());
        host.log(QStringLiteral("\nError during processing:\n") + description + QStringLiteral("\n")
                 + QStringLiteral("Failed during: ") + stage.name + QStringLiteral("\n\n"));
        host.status(QStringLiteral("Error"));
        host.complete();
        host.message(DialogKind::Error, QStringLiteral("Processing Error"), QStringLiteral("An error occurred:\n") + description);
        // What the run got to know stays, for its report.
        outcome.ending = RunOutcome::Ending::Failed;
        outcome.error = description;
        return outcome;
    }
}

RunEnding describe_ending(const RunOutcome& outcome)
{
    RunEnding ending;
    if (outcome.analysis_only) {
        if (!outcome.summary) {
            ending.kind = DialogKind::Error;
            ending.status = QStringLiteral("Nothing analysed");
            ending.title = QStringLiteral("Nothing Analysed");
            ending.text = QStringLiteral("No track analysed: ")
                          + (outcome.stop_reason.isEmpty() ? QStringLiteral("the log says why") : outcome.stop_reason)
                          + QLatin1Char('.');
            return ending;
        }
        const int analysed = static_cast<int>(outcome.summary->rows.size());
        ending.kind = outcome.failed_inputs.isEmpty() ? DialogKind::Info : DialogKind::Warning;
        ending.status = QStringLiteral("Analysed");
        ending.title = QStringLiteral("Analysis Complete");
        ending.text = QStringLiteral("%1 of %2 tracks analysed. Planned album loudness: %3 LUFS. Nothing was written.")
                          .arg(analysed)
                          .arg(outcome.input_count())
                          .arg(cformat("%.2f", outcome.summary->target_lufs));
        return ending;
    }
    const QString folder = QStringLiteral("\n\nOutput folder: ") + QDir::toNativeSeparators(outcome.output_dir);
    if (!outcome.unified_files_written) {
        ending.kind = DialogKind::Error;
        ending.status = QStringLiteral("Nothing written");
        ending.title = QStringLiteral("Nothing Written");
        ending.text = QStringLiteral("No track written: ")
                      + (outcome.stop_reason.isEmpty() ? QStringLiteral("the log says why") : outcome.stop_reason) + QLatin1Char('.');
        return ending;
    }
    const int written = outcome.input_count() - static_cast<int>(outcome.failed_inputs.size());
    if (outcome.all_made()) {
        ending.status = QStringLiteral("Completed");
        ending.title = QStringLiteral("Complete");
        ending.text = QStringLiteral("%1 of %2 tracks written.").arg(written).arg(outcome.input_count()) + folder;
        return ending;
    }
    auto named = [](const QStringList& paths, const std::map<QString, QString>* reasons) {
        QStringList names;
        for (const QString& path : paths) {
            const auto reason = reasons ? reasons->find(path) : std::map<QString, QString>::const_iterator();
            names << shown_file_name(path)
                         + (reasons && reason != reasons->end() ? QStringLiteral(" (") + reason->second + QLatin1Char(')')
                                                                : QString());
        }
        return names.join(QStringLiteral(", "));
    };
    ending.kind = DialogKind::Warning;
    ending.status = QStringLiteral("Completed with problems");
    ending.title = QStringLiteral("Completed with Problems");
    ending.text = QStringLiteral("%1 of %2 written.").arg(written).arg(outcome.input_count());
    if (!outcome.failed_inputs.isEmpty())
        ending.text += QStringLiteral(" Not written: ") + named(outcome.failed_inputs, &outcome.reasons) + QLatin1Char('.');
    if (!outcome.off_target_inputs.isEmpty())
        ending.text += QStringLiteral(" More than 0.1 LU from the album's loudness: ") + named(outcome.off_target_inputs, nullptr)
                       + QLatin1Char('.');
    if (const QStringList failed = outcome.failed_alac_copies(); !failed.isEmpty())
        ending.text += QStringLiteral(" No ALAC copy: ") + named(failed, &outcome.alac_reasons) + QLatin1Char('.');
    if (!outcome.skipped_alac_copies.isEmpty())
        ending.text += QStringLiteral(" ALAC copy skipped: ") + named(outcome.skipped_alac_copies, &outcome.alac_reasons)
                       + QLatin1Char('.');
    if (!outcome.missing_cd_copies.isEmpty())
        ending.text += QStringLiteral(" No CD copy: ") + named(outcome.missing_cd_copies, &outcome.cd_reasons)
                       + QLatin1Char('.');
    if (!outcome.missing_loudness_tags.isEmpty())
        ending.text += QStringLiteral(" No loudness tags: ")
                       + named(outcome.missing_loudness_tags, &outcome.tag_reasons) + QLatin1Char('.');
    ending.text += folder;
    return ending;
}

}  // namespace tonvale
