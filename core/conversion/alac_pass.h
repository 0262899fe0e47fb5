#pragma once

#include "base/records.h"
#include "base/run_context.h"
#include "base/track.h"
#include "conversion/alac_encoding.h"

#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tonvale {

// What the pass made of one saved file: done (detail: the M4A file's
// name), skipped for a layout ALAC cannot keep, or failed, with why.
struct AlacFileOutcome {
    int track = -1;       // the saved file's track
    QString source_path;  // the processed file it came from (SavedFile::source_path)
    StepResult result;
    QString m4a_path;     // when done
};

// What the ALAC pass needs from the engine.
struct AlacPassSettings {
    AlacSettings encoding;
    int workers = 1;  // the run's worker count; the pass uses at most four
    std::function<bool()> cancel_callback;
    // Receives what became of each saved file, when given.
    std::vector<AlacFileOutcome>* outcomes = nullptr;
};

struct AlacCounts {
    int converted = 0;
    int failed = 0;
    int skipped = 0;  // files whose speakers ALAC has no layout for

    bool operator==(const AlacCounts&) const = default;
};

// The album tag of a WAV file, trimmed; nothing when it has none.
std::optional<QString> get_album_name_from_metadata(const QString& file_path, const RunContext& ctx = RunContext::standalone());

// An album name as a folder name directly inside the output folder.
QString album_folder_name(const QString& album_name);

// Puts the M4A files of every successful record into one folder of
// `output_dir`: the album's name when all of them share one album, "alac"
// otherwise.
AlacCounts create_album_folders_and_convert_to_alac(const std::vector<SavedFile>& saved_files,
                                                    const QString& output_dir, const AlacPassSettings& settings,
                                                    const RunContext& ctx = RunContext::standalone());

// The ALAC stage of a run, which an engine runs once only.
class AlacPass {
public:
    // Nothing when the stage already ran on this engine.
    std::optional<AlacCounts> perform_final_alac_conversion(const std::vector<SavedFile>& saved_files,
                                                            const QString& output_dir, const AlacPassSettings& settings,
                                                            const RunContext& ctx = RunContext::standalone());

private:
    bool _alac_completed = false;
};

}  // namespace tonvale
