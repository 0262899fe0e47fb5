#include "run/album_run.h"

#include "base/descriptor_limit.h"
#include "base/ffmpeg_runner.h"
#include "base/file_operations.h"
#include "base/number_format.h"
#include "base/run_context.h"
#include "base/run_marks.h"
#include "base/stage_pool.h"
#include "conversion/input_conversion.h"
#include "engine/loudness_tagging.h"
#include "engine/tonvale.h"
#include "engine/unification.h"
#include "run/album_record.h"
#include "run/input_list.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tonvale {

// The run calls this between its closing message and reading log_text(), so a host that takes up
// log messages with a delay has half a second to catch up.
void RunHost::let_log_settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// Progress is optional for a host: the default drops the event.
void RunHost::progress(const ProgressEvent&) {}

// The largest unit comes first, so the names sort by time. The resolution is one second, so two
// runs can arrive at the same name; process_files then appends a number.
QString processing_log_name(const QDateTime& local_time)
{
    return QStringLiteral("LUFS_processing_log_") + local_time.toString(QStringLiteral("yyyyMMdd_HHmmss"))
           + QStringLiteral(".txt");
}

namespace {

// The run's lines, each write one log message of its host, in order.
class HostOutput : public OutputSink {
public:
    explicit HostOutput(RunHost& host) : _host(host) {}
    void write(const QString& text) override { _host.log(text); }

private:
    RunHost& _host;
};

// The run's progress, on to its host.
class HostProgress : public ProgressSink {
public:
    explicit HostProgress(RunHost& host) : _host(host) {}
    void progress(const ProgressEvent& event) override { _host.progress(event); }

private:
    RunHost& _host;
};

QString enabled(bool on)
{
    return on ? QStringLiteral("ENABLED") : QStringLiteral("DISABLED");
}

// The options as the run goes by them, resolved from the front end's
// values and the settings files.
void print_options_block(const RunContext& ctx, const RunSettings& settings, RunMode mode)
{
    ctx.print_line(QStringLiteral("\n【Processing Options】"));
    ctx.print_line(QStringLiteral("  LUFS Normalization: ENABLED (always)"));
    ctx.print_line(QStringLiteral("  Target True Peak: ") + shortest_number(settings.target_tp_db) + QStringLiteral(" dB"));
    ctx.print_line(QStringLiteral("  Max Iterations: %1").arg(settings.max_iterations));
    ctx.print_line(QStringLiteral("  Max Workers: %1").arg(settings.worker_limit)
                   + (settings.fitted_to_open_files > 0
                          ? QStringLiteral(" (fitted to the limit of %1 open files)").arg(settings.fitted_to_open_files)
                          : QString()));
    ctx.print_line(QStringLiteral("  TP Convergence Margin: ") + shortest_number(settings.tp_convergence_margin)
                   + QStringLiteral(" dB"));
    ctx.print_line(QStringLiteral("  Silence Detection: Min Duration ") + shortest_number(settings.silence_min_duration)
                   + QStringLiteral("s, Frame Length ") + shortest_number(settings.silence_frame_length)
                   + QStringLiteral("s"));
    ctx.print_line(QStringLiteral("  FFmpeg Timeouts: Check %1s, True Peak %2s, ALAC %3s")
                       .arg(settings.ffmpeg_check_timeout)
                       .arg(settings.true_peak_timeout)
                       .arg(settings.alac_timeout));
    ctx.print_line(QStringLiteral("  Silence Trimming: ") + enabled(settings.silence_trimming)
                   + (settings.silence_trimming ? settings.trim_judged_at_output ? QStringLiteral(" (judged at the output level)")
                                                                                 : QStringLiteral(" (judged at the input level)")
                                                : QString()));
    ctx.print_line(QStringLiteral("  Mono Tracks: ")
                   + (settings.mono_as_dual_mono ? QStringLiteral("measured as dual mono (as they play on two speakers)")
                                                 : QStringLiteral("measured as one channel")));
    ctx.print_line(QStringLiteral("  ALAC Conversion: ") + enabled(settings.alac_conversion));
    ctx.print_line(QStringLiteral("  CD Format Conversion: ") + enabled(settings.cd_format));
    ctx.print_line(QStringLiteral("  Save Log: ") + enabled(settings.save_log));
    // The additions to the block show only when on.
    if (settings.loudness_tags)
        ctx.print_line(QStringLiteral("  Loudness Tags: ENABLED"));
    if (settings.output_format == OutputFormat::Flac)
        ctx.print_line(QStringLiteral("  Output Format: FLAC (float and 32-bit tracks as 24-bit FLAC: FLAC holds no float)"));
    else if (settings.output_format == OutputFormat::Same)
        ctx.print_line(QStringLiteral("  Output Format: as the input (FLAC for FLAC inputs, WAV for the others)"));
    if (mode == RunMode::AnalyseOnly)
        ctx.print_line(QStringLiteral("  Analysis Only: ENABLED (nothing is written)"));
    ctx.print_line();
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
        {QStringLiteral("silence_judged_at"), settings.trim_judged_at_output ? QStringLiteral("output") : QStringLiteral("input")},
        {QStringLiteral("mono_as_dual_mono"), settings.mono_as_dual_mono},
        {QStringLiteral("alac_conversion"), settings.alac_conversion},
        {QStringLiteral("cd_format"), settings.cd_format},
        {QStringLiteral("save_log"), settings.save_log},
        {QStringLiteral("loudness_tags"), settings.loudness_tags},
        {QStringLiteral("output_format"), output_format_name(settings.output_format)},
        {QStringLiteral("analysis_only"), mode == RunMode::AnalyseOnly},
    };
}

// A run killed where none of its code could clean up left its marked files
// and folders behind; they go, with one line saying what went: the
// intermediate folders by name, the half-written and temporary files counted.
void remove_what_ended_runs_left(const RunContext& ctx, const QString& output_dir)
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
        ctx.print_line(QStringLiteral("Removed what an interrupted run left behind: ") + parts.join(QStringLiteral(", ")));
}

bool needs_conversion(const QString& path)
{
    const QString lower = path.toLower();
    return lower.endsWith(QLatin1String(".flac")) || lower.endsWith(QLatin1String(".m4a"));
}

// `detail` without the words a stage puts before every reason it gives.
QString reason_after(const QString& detail, const QString& prefix)
{
    return detail.startsWith(prefix) ? detail.mid(prefix.size()) : detail;
}

// One album run, stage by stage, over one Track an input: the run reads
// as the list in run(). Every stage takes the tracks, fills in its step of
// each and prints through the run's context; the ending is read from the
// tracks at the end.
class AlbumRun {
public:
    AlbumRun(const QStringList& input_files, RunHost& host, const QString& output_dir, RunMode mode)
        : _host(host)
        , _mode(mode)
        , _analysis_only(mode == RunMode::AnalyseOnly)
        , _base(std::make_shared<HostOutput>(host), std::make_shared<HostProgress>(host),
                [&host] { return host.cancel_requested(); })
        , _ctx(_base.with_inputs([this](const QString& path) { return _input_of(path); }))
    {
        _tracks = tracks_of(input_files);
        _outcome.inputs = input_files;
        _outcome.analysis_only = _analysis_only;
        _outcome.output_dir =
            !output_dir.isEmpty()
                ? output_dir
                : QDir(QFileInfo(input_files.value(0)).absolutePath()).filePath(QStringLiteral("output_unified"));
    }

    RunOutcome run()
    {
        try {
            prepare();
            convert();
            take_settings();
            if (!_host.cancel_requested() && any_to_unify()) {
                start_engine();
                const bool unified = trim() && analyse() && iterate() && save();
                end_unification(unified);
                if (_outcome.unified_files_written && !_host.cancel_requested()) {
                    copies();
                    loudness_tags();
                }
            }
            // Whether the run was cancelled, decided once: the ending, the
            // lists and the log must agree.
            _cancelled = cancelled();
            sum_up();
            finish();
        } catch (const RunStoppedError&) {
            _unification.reset();
            _cancelled = true;
            sum_up();
            finish();
        } catch (const std::exception& error) {
            fail(QString::fromUtf8(error.what()));
        }
        return _outcome;
    }

private:
    bool cancelled() const { return _host.cancel_requested(); }

    // The input a file of the run stands for: a converted input's temporary
    // WAV, a trimmed copy, or the input itself.
    QString _input_of(const QString& path) const
    {
        for (const Track& track : _tracks)
            if (path == track.input_path || path == track.converted_path || path == track.trimmed_path)
                return track.input_path;
        return path;
    }

    bool any_to_unify() const
    {
        return std::any_of(_tracks.begin(), _tracks.end(), [](const Track& t) { return !t.why_not_unified(); });
    }

    // The run's own places: a temporary folder for an analysis (which writes
    // nothing beside the inputs), else the output folder, swept of what a
    // killed run left there.
    void prepare()
    {
        // A front end that stopped the children of an earlier run lets this
        // one start its own.
        allow_child_processes();
        if (_analysis_only) {
            make_temp_dir();
            if (!_temp_dir->isValid())
                throw std::runtime_error(("Cannot create a temporary folder: " + _temp_dir->errorString()).toStdString());
        } else {
            _output_dir_was_there = QFileInfo::exists(_outcome.output_dir) || QFileInfo(_outcome.output_dir).isSymLink();
            note_run_output_dir(_outcome.output_dir);
            remove_what_ended_runs_left(_ctx, _outcome.output_dir);
            // An album record vouches for the outputs a library run wrote;
            // once this run starts replacing them it no longer tells the truth.
            QFile::remove(album_record_in(_outcome.output_dir));
        }
    }

    void make_temp_dir()
    {
        if (!_temp_dir)
            _temp_dir.emplace(QDir(QDir::tempPath()).filePath(marked_template(QStringLiteral("tonvale_run_"))));
    }

    // FLAC and M4A inputs become temporary WAV files; inputs that are not
    // files at all, or whose names cannot be opened, are skipped.
    void convert()
    {
        _stage = QStringLiteral("conversion of the inputs");
        const int total = static_cast<int>(std::count_if(_tracks.begin(), _tracks.end(),
                                                         [](const Track& t) { return needs_conversion(t.input_path); }));
        int done = 0;
        if (total > 0)
            _ctx.stage_started(RunStage::Conversion, total);
        for (Track& track : _tracks) {
            if (cancelled()) {
                _ctx.print_line(QStringLiteral("\n=== Processing cancelled by user ===\n"));
                break;
            }
            const bool converts = needs_conversion(track.input_path);
            if (const QString why = why_skipped(track); !why.isEmpty()) {
                track.step(TrackStep::Conversion) = {StepState::Skipped, why};
                _ctx.file_finished(RunStage::Conversion, track.input_path, converts ? ++done : 0, converts ? total : 0,
                                   FileOutcome::Skipped, why);
            } else if (converts) {
                // A library's places count this album's conversions too.
                SharedWorkers::Place place(shared_workers_of_this_thread());
                convert_one(track);
                place.give_back();
                const StepResult& result = track.step(TrackStep::Conversion);
                _ctx.file_finished(RunStage::Conversion, track.input_path, ++done, total,
                                   result.state == StepState::Done ? FileOutcome::Done : FileOutcome::Failed,
                                   result.detail);
            }
        }
        if (!any_to_unify() && !_tracks.empty())
            _outcome.stop_reason = ffmpeg_executable_found() || total == 0
                                       ? QStringLiteral("no input could be read or converted")
                                       : QStringLiteral("no input could be converted: FFmpeg, which converts FLAC "
                                                        "and M4A files, was not found");
    }

    // Why the run takes no file from the input at all, with its line; empty
    // when it takes one.
    QString why_skipped(const Track& track) const
    {
        const QString& path = track.input_path;
        // The path of a name that is not UTF-8 is a lossy decoding, which
        // opens nothing.
        if (is_undecodable_path(path)) {
            _ctx.print_line(QStringLiteral("Skipped (file name is not valid UTF-8): ") + shown_file_name(path));
            return QStringLiteral("file name is not valid UTF-8");
        }
        // A named pipe, a device or a folder would be waited on, or misread,
        // by everything that opens it.
        if (!is_regular_file(path)) {
            // Gone since it was listed, a link that leads nowhere or in a
            // circle: the system's words; else what it is not.
            QString why = why_not_found(path);
            if (!why.isEmpty())
                why[0] = why[0].toLower();
            else
                why = QStringLiteral("not a regular file");
            _ctx.print_line(QStringLiteral("Skipped (%1): ").arg(why) + QDir::toNativeSeparators(path));
            return why;
        }
        const QString lower = path.toLower();
        if (!lower.endsWith(QLatin1String(".wav")) && !needs_conversion(path))
            return QStringLiteral("not a WAV, FLAC or M4A file");
        return {};
    }

    void convert_one(Track& track)
    {
        const bool flac = track.input_path.toLower().endsWith(QLatin1String(".flac"));
        const QString name = track.name();
        _ctx.print_line((flac ? QStringLiteral("Converting FLAC: ") : QStringLiteral("Converting M4A: ")) + name);
        make_temp_dir();
        QString decoding_errors;
        InputFormat format;
        const std::optional<QString> converted =
            !_temp_dir->isValid() ? std::nullopt
            : flac ? convert_flac_to_temp_wav(track.input_path, _temp_dir->path(), true, _ctx, &decoding_errors, &format)
                   : convert_m4a_to_temp_wav(track.input_path, _temp_dir->path(), true, _ctx, &decoding_errors, &format);
        if (converted) {
            track.converted_path = *converted;
            if (!format.codec.isEmpty())
                track.input_format = format;
            // Decoded, with what the decoder found wrong in its audio.
            track.step(TrackStep::Conversion) = {StepState::Done, decoding_errors};
            return;
        }
        _ctx.print_line(QStringLiteral("  Failed to convert: ") + name);
        track.step(TrackStep::Conversion) = {StepState::Failed,
                                             ffmpeg_executable_found()
                                                 ? QStringLiteral("could not be converted")
                                                 : QStringLiteral("could not be converted: FFmpeg was not found")};
    }

    // The options as they stand when the conversion ends, resolved once
    // with the settings files into the settings the whole run goes by.
    void take_settings()
    {
        _stage = QStringLiteral("reading the run's options");
        const RunOptions options = _host.run_options();
        _resolved = resolve_settings(settings_sources(options));
        // Workers past what the open-file limit holds would fail for want of
        // a descriptor, each failure looking like a fault of its own.
        RunSettings& s = _resolved.settings;
        const int open_files = options.open_files.value_or(open_file_limit());
        if (const int fit = workers_for_open_files(s.worker_limit, open_files); fit < s.worker_limit) {
            s.worker_limit = fit;
            s.max_workers = std::min(s.max_workers, fit);
            s.fitted_to_open_files = open_files;
        }
    }

    const RunSettings& settings() const { return _resolved.settings; }

    void start_engine()
    {
        _stage = QStringLiteral("engine construction");
        for (const QString& note : _resolved.notes)
            _ctx.print_line(note);
        _engine.emplace(settings(), [this] { return cancelled(); });
        print_options_block(_ctx, settings(), _mode);
        _outcome.settings = effective_settings(settings(), _mode);
        _engine->analysis_only = _analysis_only;
        if (_analysis_only)
            _engine->intermediate_dir = _temp_dir->path();
        _stage = QStringLiteral("loudness unification");
        _unification.emplace(*_engine, _tracks, _outcome.output_dir, _ctx);
        _unification->begin();
    }

    bool trim() { return _unification->trim(settings().silence_trimming); }
    bool analyse() { return _unification->analyse(); }
    bool iterate() { return _unification->iterate(); }
    bool save() { return _unification->save(); }

    // What the pipeline made of the album; its intermediate folder goes.
    void end_unification(bool unified)
    {
        _outcome.summary = _unification->summary();
        _saved_files = _unification->saved_files();
        if (!unified)
            _outcome.stop_reason = _unification->stop_reason();
        _unification.reset();
        _outcome.unified_files_written =
            !_analysis_only && std::any_of(_tracks.begin(), _tracks.end(), [](const Track& t) { return !t.unified_path.isEmpty(); });
        if (unified && !_analysis_only && !_outcome.unified_files_written)
            _outcome.stop_reason = QStringLiteral("no unified file could be written");
    }

    // The M4A copies, in a folder named after the album.
    void alac()
    {
        _stage = QStringLiteral("ALAC conversion");
        if (!settings().alac_conversion) {
            _ctx.print_line(QStringLiteral("\n[ALAC Conversion SKIPPED - Option disabled]"));
            return;
        }
        std::vector<AlacFileOutcome> outcomes;
        _engine->perform_final_alac_conversion(_saved_files, _outcome.output_dir, _ctx, &outcomes);
        for (const AlacFileOutcome& made : outcomes)
            if (Track* track = track_of(made.track)) {
                track->step(TrackStep::Alac) = made.result;
                track->m4a_path = made.m4a_path;
            }
    }

    // The ALAC and CD copies. With both asked for they are made at the
    // same time, their tasks sharing the run's workers (the ALAC pass takes
    // at most four of them, the CD copies what is free, all of them once the
    // encodes are done); the CD pass's lines follow the ALAC pass's in the
    // log, as when one pass follows the other.
    void copies()
    {
        if (!settings().alac_conversion || !settings().cd_format) {
            alac();
            cd(_ctx);
            return;
        }
        const int workers = _engine->dynamic_workers.value_or(_engine->max_workers);
        // Within the places of a library's albums when there are any.
        SharedWorkers shared(workers, shared_workers_of_this_thread());
        auto cd_lines = std::make_shared<CaptureSink>();
        std::exception_ptr cd_error;
        std::thread beside([&, cd_context = _ctx.with_output(cd_lines)] {
            const ScopedSharedWorkers sharing(shared);
            try {
                cd(cd_context, true);
            } catch (...) {
                cd_error = std::current_exception();
            }
        });
        try {
            const ScopedSharedWorkers sharing(shared);
            alac();
        } catch (...) {
            beside.join();
            _ctx.print_text(cd_lines->text());
            throw;
        }
        beside.join();
        _stage = QStringLiteral("CD format conversion");
        _ctx.print_text(cd_lines->text());
        if (cd_error)
            std::rethrow_exception(cd_error);
    }

    // The 44.1 kHz/16-bit copies; a cancel before them starts none.
    // `beside`: on a thread of its own, beside the ALAC pass, which keeps
    // the run's stage name.
    void cd(const RunContext& ctx, bool beside = false)
    {
        if (!settings().cd_format) {
            _stage = QStringLiteral("CD format conversion");
            ctx.print_line(QStringLiteral("\n[CD Format Conversion SKIPPED - Option disabled]"));
            return;
        }
        if (cancelled())
            return;
        if (!beside)
            _stage = QStringLiteral("CD format conversion");
        std::vector<CdFailure> failures;
        const auto copies = _engine->convert_to_cd_format(_saved_files, _outcome.output_dir, ctx, &failures);
        for (const CdCopy& copy : copies.value_or(std::vector<CdCopy>()))
            if (Track* track = track_of(copy.track)) {
                track->cd_path = copy.output_path;
                track->cd_measured = copy.measured;
                track->step(TrackStep::Cd) = {StepState::Done, QFileInfo(copy.output_path).fileName()};
            }
        for (const CdFailure& failure : failures)
            if (Track* track = track_of(failure.track))
                track->step(TrackStep::Cd) = {StepState::Failed, QStringLiteral("no CD copy: ") + failure.error};
        _cd_ran = copies.has_value() || !failures.empty();
    }

    // ReplayGain values into every file written, in the album's order: the
    // album is measured as it plays.
    void loudness_tags()
    {
        if (!settings().loudness_tags || cancelled())
            return;
        _stage = QStringLiteral("loudness tags");
        std::vector<TrackToTag> to_tag;
        for (const Track& track : _tracks)
            if (!track.unified_path.isEmpty() && track.figures)
                to_tag.push_back({track.input_path, track.unified_path, track.m4a_path, track.cd_path,
                                  track.figures->lufs_after, track.figures->true_peak_after, track.cd_measured});
        const LoudnessTagsOutcome tagged = write_album_loudness_tags(
            to_tag,
            {_engine->dynamic_workers.value_or(_engine->max_workers), _engine->true_peak_timeout,
             [this] { return cancelled(); }, _engine->mono_as_dual_mono},
            _ctx);
        const auto& missing = tagged.missing;
        _outcome.no_album_gain = tagged.no_album_gain;
        for (Track& track : _tracks) {
            if (track.unified_path.isEmpty() || !track.figures)
                continue;
            const auto reason = missing.find(track.input_path);
            track.step(TrackStep::LoudnessTags) =
                reason != missing.end() ? StepResult{StepState::Failed, reason->second} : StepResult{StepState::Done, {}};
        }
    }

    Track* track_of(int index)
    {
        return index >= 0 && index < static_cast<int>(_tracks.size()) ? &_tracks[static_cast<size_t>(index)] : nullptr;
    }

    void sum_up();
    void list_tracks_left_out();
    void finish();
    void save_log();
    void fail(const QString& description);

    RunHost& _host;
    RunMode _mode;
    bool _analysis_only;
    RunContext _base;
    RunContext _ctx;
    std::vector<Track> _tracks;
    RunOutcome _outcome;
    // Where a failure arose, for the error text.
    QString _stage = QStringLiteral("start of the run");
    // Converted inputs live in a folder of this run's own, removed with it
    // after the copies, whatever happens. Made with the first FLAC or M4A
    // input: a run over WAV files keeps nothing in the temporary folder.
    std::optional<QTemporaryDir> _temp_dir;
    ResolvedSettings _resolved;
    std::optional<Tonvale> _engine;
    std::optional<Unification> _unification;
    std::vector<SavedFile> _saved_files;
    bool _cd_ran = false;
    bool _cancelled = false;
    bool _output_dir_was_there = true;

    // An output folder this run made and left empty (a cancel, an error)
    // goes: nothing is there to look at.
    void remove_output_dir_left_empty() const
    {
        const QDir dir(_outcome.output_dir);
        if (!_output_dir_was_there && !_analysis_only && dir.exists()
            && dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            QDir().rmdir(_outcome.output_dir);
    }
};

// The tracks that have no unified file for a reason of their own, with
// it, and those off the album's loudness: what a run knows of its tracks
// however it ended.
void AlbumRun::list_tracks_left_out()
{
    _outcome.failed_inputs.clear();
    _outcome.reasons.clear();
    _outcome.off_target_inputs.clear();
    for (const Track& track : _tracks) {
        const bool done = _analysis_only ? track.figures.has_value() : !track.unified_path.isEmpty();
        const StepResult* why = track.why_not_unified();
        // A cancel leaves the tracks it did not reach as they were, and so
        // does an error: not failed.
        const bool ended_early = _cancelled || _outcome.ending == RunOutcome::Ending::Failed;
        if (!done && (why || !ended_early)) {
            _outcome.failed_inputs << track.input_path;
            _outcome.reasons[track.input_path] =
                why && !why->detail.isEmpty() ? why->detail : QStringLiteral("no unified file was written");
        }
        if (done && track.figures && track.figures->off_target)
            _outcome.off_target_inputs << track.input_path;
    }
}

// The ending is read from the tracks: which have no unified file and why,
// which are off the album's loudness, which lack a copy asked for.
void AlbumRun::sum_up()
{
    _stage = QStringLiteral("completion");
    list_tracks_left_out();
    for (const Track& track : _tracks) {
        if (!track.unified_path.isEmpty())
            _outcome.unified_outputs[track.input_path] = track.unified_path;
        if (!track.m4a_path.isEmpty())
            _outcome.m4a_outputs[track.input_path] = track.m4a_path;
        if (!track.cd_path.isEmpty())
            _outcome.cd_outputs[track.input_path] = track.cd_path;
        if (track.unified_path.isEmpty() || _cancelled)
            continue;
        // Written from audio that did not decode cleanly: it may click.
        if (const StepResult& conversion = track.step(TrackStep::Conversion);
            conversion.state == StepState::Done && !conversion.detail.isEmpty()) {
            _outcome.decoded_with_errors << track.input_path;
            _outcome.decoding_errors[track.input_path] = conversion.detail;
        }
        // A copy asked for and not made leaves the run short of what it was
        // asked, however well the unified file came out.
        if (const StepResult& alac = track.step(TrackStep::Alac); settings().alac_conversion && alac.state != StepState::Done) {
            _outcome.missing_alac_copies << track.input_path;
            _outcome.alac_reasons[track.input_path] = alac.state == StepState::NotReached
                                                          ? QStringLiteral("the ALAC conversion did not run")
                                                          : reason_after(alac.detail, QStringLiteral("no ALAC copy: "));
            if (alac.state == StepState::Skipped)
                _outcome.skipped_alac_copies << track.input_path;
        }
        // No CD stage at all: every unified file already is in CD format.
        if (const StepResult& cd = track.step(TrackStep::Cd); settings().cd_format && _cd_ran && cd.state != StepState::Done) {
            _outcome.missing_cd_copies << track.input_path;
            _outcome.cd_reasons[track.input_path] = cd.state == StepState::NotReached
                                                        ? QStringLiteral("the CD conversion did not finish")
                                                        : reason_after(cd.detail, QStringLiteral("no CD copy: "));
        }
        if (const StepResult& tags = track.step(TrackStep::LoudnessTags); tags.state == StepState::Failed) {
            _outcome.missing_loudness_tags << track.input_path;
            _outcome.tag_reasons[track.input_path] = tags.detail;
        }
    }
    _outcome.tracks = _tracks;
}

// The run's last lines, its status, and the processing log.
void AlbumRun::finish()
{
    if (_cancelled) {
        _host.log(QStringLiteral("\n=== Processing cancelled ===\n"));
        _host.status(QStringLiteral("Cancelled"));
        _outcome.ending = RunOutcome::Ending::Cancelled;
    } else if (_analysis_only || _outcome.all_made()) {
        _host.log(_analysis_only ? QStringLiteral("\n=== Analysis completed ===\n")
                                 : QStringLiteral("\n=== All processing completed ===\n"));
        _host.status(describe_ending(_outcome).status);
    } else {
        // Not everything asked for was made: the ending says what is missing
        // and why, where the reader of the log looks last.
        QString closing = QStringLiteral("\n=== Processing completed with problems ===\n");
        if (!_outcome.unified_files_written)
            closing += QStringLiteral("No track written: ")
                       + (_outcome.stop_reason.isEmpty() ? QStringLiteral("see above") : _outcome.stop_reason)
                       + QStringLiteral(".\n");
        else
            closing += QStringLiteral("%1 of %2 tracks written.\n")
                           .arg(_outcome.input_count() - static_cast<int>(_outcome.failed_inputs.size()))
                           .arg(_outcome.input_count());
        for (const QString& problem : describe_problems(_outcome))
            closing += QStringLiteral("  ") + problem + QLatin1Char('\n');
        _host.log(closing);
        _host.status(describe_ending(_outcome).status);
    }
    _host.let_log_settle();
    if (!_cancelled && !_analysis_only) {
        if (settings().save_log)
            save_log();
        else
            _host.log(QStringLiteral("\n[Log Save SKIPPED - Option disabled]\n"));
    }
    remove_output_dir_left_empty();
    _host.complete();
}

// Everything shown since the start, as "LUFS_processing_log_{time}.txt".
void AlbumRun::save_log()
{
    _stage = QStringLiteral("saving the processing log");
    const QString text = _host.log_text().trimmed();
    if (text.isEmpty())
        return;
    const QString output_dir = _outcome.output_dir;
    // Two runs that end within one second each keep their log: the later one
    // takes "…_2.txt" and so on. The name is taken first (an empty file, made
    // only if no other run has it), then the log is written aside and renamed
    // over it: a complete log or none.
    const QString first_name = processing_log_name(QDateTime::currentDateTime());
    QFile reserved(QDir(output_dir).filePath(first_name));
    bool opened = reserved.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    for (int n = 2; !opened && reserved.exists() && n < 1000; ++n) {
        reserved.setFileName(QDir(output_dir).filePath(file_stem(first_name) + QStringLiteral("_%1.txt").arg(n)));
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
        _outcome.log_file = log_path;
        _host.log(QStringLiteral("\nProcessing log saved: ") + QDir::toNativeSeparators(log_path) + QStringLiteral("\n"));
    } else {
        _host.log(QStringLiteral("\nWarning: Could not save log file: ") + error + QStringLiteral("\n"));
    }
}

// A run that ends on an error keeps what it got to know, for its report.
void AlbumRun::fail(const QString& description)
{
    // The pipeline's clean-up comes before the error's lines.
    _unification.reset();
    remove_output_dir_left_empty();
    _host.log(QStringLiteral("\nError during processing:\n") + description + QStringLiteral("\n")
              + QStringLiteral("Failed during: ") + _stage + QStringLiteral("\n\n"));
    _host.status(QStringLiteral("Error"));
    _host.complete();
    _host.message(DialogKind::Error, QStringLiteral("Processing Error"), QStringLiteral("An error occurred:\n") + description);
    _outcome.ending = RunOutcome::Ending::Failed;
    _outcome.error = description;
    // What the run got to know of its tracks before the error stays.
    list_tracks_left_out();
    _outcome.tracks = _tracks;
}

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
    sources.output_format = options.output_format;
    sources.silence_trimming = options.silence_trimming;
    sources.alac_conversion = options.alac_conversion;
    sources.cd_format = options.cd_format;
    sources.save_log = options.save_log;
    return sources;
}

std::optional<QString> settings_file_of_runs()
{
    return settings_file_to_read();
}

RunOutcome process_files(const QStringList& input_files, RunHost& host, const QString& output_dir, RunMode mode)
{
    return AlbumRun(input_files, host, output_dir, mode).run();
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
    ending.kind = DialogKind::Warning;
    ending.status = QStringLiteral("Completed with problems");
    ending.title = QStringLiteral("Completed with Problems");
    ending.text = QStringLiteral("%1 of %2 written.").arg(written).arg(outcome.input_count());
    for (const QString& problem : describe_problems(outcome))
        ending.text += QLatin1Char(' ') + problem;
    ending.text += folder;
    return ending;
}

QStringList describe_problems(const RunOutcome& outcome)
{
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
    QStringList problems;
    if (!outcome.failed_inputs.isEmpty())
        problems << QStringLiteral("Not written: ") + named(outcome.failed_inputs, &outcome.reasons) + QLatin1Char('.');
    if (!outcome.off_target_inputs.isEmpty())
        problems << QStringLiteral("More than 0.1 LU from the album's loudness: ") + named(outcome.off_target_inputs, nullptr)
                        + QLatin1Char('.');
    if (const QStringList failed = outcome.failed_alac_copies(); !failed.isEmpty())
        problems << QStringLiteral("No ALAC copy: ") + named(failed, &outcome.alac_reasons) + QLatin1Char('.');
    if (!outcome.skipped_alac_copies.isEmpty())
        problems << QStringLiteral("ALAC copy skipped: ") + named(outcome.skipped_alac_copies, &outcome.alac_reasons)
                        + QLatin1Char('.');
    if (!outcome.missing_cd_copies.isEmpty())
        problems << QStringLiteral("No CD copy: ") + named(outcome.missing_cd_copies, &outcome.cd_reasons) + QLatin1Char('.');
    if (!outcome.decoded_with_errors.isEmpty())
        problems << QStringLiteral("Decoded with errors, so it may click or skip: ")
                        + named(outcome.decoded_with_errors, &outcome.decoding_errors) + QLatin1Char('.');
    if (!outcome.missing_loudness_tags.isEmpty())
        problems << QStringLiteral("No loudness tags: ") + named(outcome.missing_loudness_tags, &outcome.tag_reasons)
                        + QLatin1Char('.');
    if (!outcome.no_album_gain.isEmpty())
        problems << QStringLiteral("No album gain ") + outcome.no_album_gain + QLatin1Char('.');
    return problems;
}

}  // namespace tonvale
