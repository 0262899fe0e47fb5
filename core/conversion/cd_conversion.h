#pragma once

#include "base/records.h"
#include "base/run_context.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace tonvale {

inline constexpr int CD_SAMPLE_RATE = 44100;

// The outcome of one CD-format copy.
struct CdConversionResult {
    bool success = false;
    QString file_name;                      // the CD file's name
    bool converted = false;                 // resampled or requantised; false: copied as it was
    std::optional<int> source_sr;           // when converted
    std::optional<QString> source_subtype;  // when converted: "PCM_24", "FLOAT", ...
    bool metadata_copied = false;
    QString error;                          // on failure
};

// "{stem}_unified_cd.wav" for a unified file's name ("{stem}_unified.wav" or
// "{stem}_unified.flac"); a "_temp" left by the
// FLAC/M4A conversion is dropped.
QString cd_file_name(const QString& unified_file_name);

// Writes the CD-format (44100 Hz, 16-bit PCM WAV) copy of one unified file
// to `output_path`: a byte copy keeping the modification time when the file
// already is in CD format, else resampled in one pass, dithered to 16 bits
// and tagged like the source. The file appears under `output_path` only when
// complete. Never throws.
CdConversionResult _convert_single_cd_file_worker(const QString& file_path, const QString& file_name,
                                                  const QString& output_path,
                                                  const RunContext& ctx = RunContext::standalone());

// One CD-format copy the pass wrote.
struct CdCopy {
    QString source_path;  // the unified file
    QString output_path;
    bool converted = false;  // resampled or requantised; false: copied as it was
    int track = -1;          // the unified file's track
    // The copy as the ceiling check last measured it, after any rewrite
    // (a copied one is not measured there).
    std::optional<FileCharacteristics> measured;
};

// One CD-format copy the pass could not write.
struct CdFailure {
    int track = -1;
    QString source_path;  // the processed file the unified file came from (SavedFile::source_path)
    QString error;
};

// Makes CD-format copies of the successfully saved unified files in
// "output_cd44" inside `output_dir`, on up to `workers` threads. Does nothing
// at all when every file already is in CD format. Returns the copies written
// when the pass ran to its end; nothing when it did nothing or was
// cancelled; the copies that could not be written go to `failures` when it
// is given. Throws std::runtime_error when the folder cannot be created.
std::optional<std::vector<CdCopy>> convert_to_cd_format(const std::vector<SavedFile>& saved_files,
                                                        const QString& output_dir, int workers,
                                                        const std::function<bool()>& cancel_callback,
                                                        const RunContext& ctx = RunContext::standalone(),
                                                        std::vector<CdFailure>* failures = nullptr);

// One copy to write anew from its unified file, with a gain in dB.
struct CdRewrite {
    CdCopy copy;
    double gain_db = 0.0;
};

// Writes each copy anew from its unified file with its gain, resampled and
// dithered as the pass does, on up to `workers` threads. The copies keep
// their tags; a copy that cannot be rewritten stays as it was. Returns the
// error lines, one a copy.
QStringList rewrite_cd_copies(const std::vector<CdRewrite>& rewrites, int workers,
                              const RunContext& ctx = RunContext::standalone());

}  // namespace tonvale
