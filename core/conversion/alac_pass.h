#pragma once

#include "base/records.h"
#include "conversion/alac_encoding.h"

#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tonvale {

// What the ALAC pass needs from the engine.
struct AlacPassSettings {
    AlacSettings encoding;
    int workers = 1;  // the run's worker count; the pass uses at most four
    std::function<bool()> cancel_callback;
};

struct AlacCounts {
    int converted = 0;
    int failed = 0;
    int skipped = 0;  // files whose speakers ALAC has no layout for

    bool operator==(const AlacCounts&) const = default;
};

// The album tag of a WAV file, trimmed; nothing when it has none.
std::optional<QString> get_album_name_from_metadata(const QString& file_path);

// An album name as a folder name directly inside the output folder.
QString album_folder_name(const QString& album_name);

// Puts the M4A files of every successful record into one folder of
// `output_dir`: the album's name when all of them share one album, "alac"
// otherwise.
AlacCounts create_album_folders_and_convert_to_alac(const std::vector<SavedFile>& saved_files,
                                                    const QString& output_dir, const AlacPassSettings& settings);

// The ALAC stage of a run, which an engine runs once only.
class AlacPass {
public:
    // Nothing when the stage already ran on this engine.
    std::optional<AlacCounts> perform_final_alac_conversion(const std::vector<SavedFile>& saved_files,
                                                            const QString& output_dir,
                                                            const AlacPassSettings& settings);

private:
    bool _alac_completed = false;
};

}  // namespace tonvale
