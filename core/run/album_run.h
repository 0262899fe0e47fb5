#pragma once

#include "base/constants.h"
#include "base/run_progress.h"
#include "base/track.h"
#include "engine/processing_report.h"
#include "settings/panel_settings.h"
#include "settings/run_settings.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tonvale {

// The values a run reads from its front end once the inputs are converted.
struct RunOptions {
    bool silence_trimming = true;
    bool alac_conversion = true;
    bool cd_format = true;
    bool save_log = true;
    // Loudness tags on the outputs; when not given, the settings file says.
    std::optional<bool> loudness_tags;
    // The container of the unified files; when not given, the settings file says.
    std::optional<OutputFormat> output_format;
    double target_tp = DEFAULT_TARGET_TP;
    int max_iterations = DEFAULT_MAX_ITERATIONS;
    int max_workers = DEFAULT_MAX_WORKERS;
    // Values the user gave explicitly on the command line: they win over a
    // settings file beside the program, which supplies every other value.
    bool target_tp_given = false;
    bool max_iterations_given = false;
    // The descriptors the run may hold open at once; by default the
    // process's limit (a library running albums side by side shares it).
    std::optional<int> open_files;
    // The window's settings panel, all twelve values (filled from the
    // settings file at start): the run uses them over the file's.
    std::optional<PanelSettings> panel;
};

// What a run does with what it measures: write the unified files and their
// copies, or only show the plan, writing nothing beside the inputs.
enum class RunMode { Write, AnalyseOnly };

// Info: all went well; Warning: the run completed, but not for every
// input (a front end that reports such endings itself may skip it); Error:
// the run failed.
enum class DialogKind { Info, Warning, Error };

// What a run needs of the front end that started it: the window answers
// through its message queue, the command line on its terminal. Every call
// but the two requests comes from the run's own thread and must not block.
class RunHost {
public:
    virtual ~RunHost() = default;

    // The four message kinds of a run.
    virtual void log(const QString& text) = 0;
    virtual void status(const QString& text) = 0;
    virtual void complete() = 0;
    virtual void message(DialogKind kind, const QString& title, const QString& text) = 0;
    // The run's progress, from any of its threads, in order with its lines,
    // but for the CD copies made beside the ALAC pass, whose lines come after.
    virtual void progress(const ProgressEvent& event);

    // Requests the run waits for: the option values as they stand when the
    // conversion stage ends, and everything shown in the log since the start.
    virtual RunOptions run_options() = 0;
    virtual QString log_text() = 0;

    virtual bool cancel_requested() const = 0;

    // Called once before the log text is requested, so that lines still on
    // their way can reach the display.
    virtual void let_log_settle();
};

struct RunOutcome {
    enum class Ending { Completed, Cancelled, Failed };
    Ending ending = Ending::Completed;
    bool unified_files_written = false;  // at least one unified file was saved
    std::optional<QString> log_file;     // path of the saved processing log
    // Inputs that gave no unified file (skipped, not decodable, not
    // written), in the inputs' order as far as the stages keep it.
    QStringList failed_inputs;
    // Inputs whose unified file was written but did not reach the album's
    // loudness (more than the tolerance away), in the inputs' order.
    QStringList off_target_inputs;

    // Inputs with a unified file whose requested ALAC or CD copy was not
    // made (failed, or skipped for want of an ALAC channel layout), in the
    // inputs' order; why, in a few words, in `alac_reasons` and `cd_reasons`.
    QStringList missing_alac_copies;
    QStringList missing_cd_copies;
    std::map<QString, QString> alac_reasons;
    std::map<QString, QString> cd_reasons;
    // Of `missing_alac_copies`, those the ALAC stage skipped (a channel
    // layout ALAC cannot keep) rather than failed to make.
    QStringList skipped_alac_copies;
    QStringList failed_alac_copies() const
    {
        QStringList failed;
        for (const QString& input : missing_alac_copies)
            if (!skipped_alac_copies.contains(input))
                failed << input;
        return failed;
    }
    // Inputs whose files were asked for loudness tags and did not all get
    // them, with why.
    QStringList missing_loudness_tags;
    std::map<QString, QString> tag_reasons;
    // Why the album's files were tagged without an album gain
    // ("for the unified files: ..."), when they were.
    QString no_album_gain;

    // Every input has its unified file, at the album's loudness.
    bool all_unified() const { return unified_files_written && failed_inputs.isEmpty() && off_target_inputs.isEmpty(); }
    // ... and every copy asked for was made.
    bool all_made() const { return all_made_that_the_inputs_allow() && decoded_with_errors.isEmpty(); }
    // ... but for inputs that decoded with errors: what is missing then is
    // the inputs' own, and another run would make the same.
    bool all_made_that_the_inputs_allow() const
    {
        return all_unified() && missing_alac_copies.isEmpty() && missing_cd_copies.isEmpty()
               && missing_loudness_tags.isEmpty() && no_album_gain.isEmpty();
    }
    // Inputs written from audio the decoder reported errors in (a damaged
    // FLAC): the unified file may click or skip; what the decoder said, in
    // `decoding_errors`.
    QStringList decoded_with_errors;
    std::map<QString, QString> decoding_errors;
    // The report's figures when the engine got as far as its report.
    std::optional<ProcessingSummary> summary;
    // The inputs the run was given, and the folder it writes into.
    QStringList inputs;
    int input_count() const { return static_cast<int>(inputs.size()); }
    QString output_dir;
    // Why each of `failed_inputs` has no unified file, in a few words.
    std::map<QString, QString> reasons;
    // Why the run wrote no unified file at all, when it did not.
    QString stop_reason;

    // The run only measured and planned; `summary` holds the plan.
    bool analysis_only = false;
    // The files written for each input, by input.
    std::map<QString, QString> unified_outputs;
    std::map<QString, QString> m4a_outputs;
    std::map<QString, QString> cd_outputs;
    // The settings the run went by, as the engine took them, in the order
    // the log prints them; empty when the run ended before the engine.
    std::vector<std::pair<QString, QVariant>> settings;
    // The error text of a run that failed.
    QString error;
    // Every input as the run left it, in the run's order: the lists above
    // are read from them.
    std::vector<Track> tracks;
};

// How a completed run ends for the person who started it: the status line,
// and the closing dialog's kind, title and text. Every input with a unified
// file at the album's loudness: information; some without: a warning that
// names them and why; none: an error that says why.
struct RunEnding {
    DialogKind kind = DialogKind::Info;
    QString status;
    QString title;
    QString text;
};
RunEnding describe_ending(const RunOutcome& outcome);
// What a completed run did not make, one sentence a kind, each naming the
// inputs and why ("Not written: b.wav (not a readable audio file: …).").
QStringList describe_problems(const RunOutcome& outcome);

// The front end's values as sources of the run's settings: the window's
// panel and what the command line names beat a settings file, which beats
// the rest.
SettingsSources settings_sources(const RunOptions& options);
// The settings file a run started now reads; none: the built-in defaults.
std::optional<QString> settings_file_of_runs();

// One processing run over the listed inputs: FLAC and M4A inputs become
// temporary WAV files, the engine unifies every WAV file, the ALAC and CD
// passes follow as the options say, and the processing log is saved. Every
// line the run prints, on any of its threads, reaches `host.log`, and its
// progress `host.progress`; nothing goes to the process's own output. Temporary files
// are gone when this returns, whatever happened. Never throws. The outputs
// go to `output_dir`, by default "output_unified" beside the first input.
// With RunMode::AnalyseOnly the run converts and trims into temporary places
// only, measures and iterates as a real run would, prints the plan, and
// writes nothing beside the inputs: no output folder, no log file.
RunOutcome process_files(const QStringList& input_files, RunHost& host, const QString& output_dir = {},
                         RunMode mode = RunMode::Write);

// "LUFS_processing_log_{YYYYmmdd_HHMMSS}.txt" for a local time.
QString processing_log_name(const QDateTime& local_time);

}  // namespace tonvale
