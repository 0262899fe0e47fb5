#pragma once

#include "base/audio_file.h"
#include "base/output_format.h"
#include "base/records.h"
#include "base/run_context.h"
#include "base/sample_mean.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tonvale {

class GainedStream;

// A unified file being written, or written, under a private name in the
// output folder, and moved into place by the saving stage once complete, so
// that two inputs of the same name never interleave in one file and no
// half-written file ever stands under the final name. Removed with this
// object unless it was moved.
class StagedUnifiedFile {
public:
    // Starts the file for the source that `stream` reads with gain `gain_db`
    // (the stream's gain): a WAV file in the source's own sample format, or
    // with `flac` a FLAC file, 16-bit for 16-bit sources, 8-bit for 8-bit
    // ones and 24-bit for every other (FLAC holds no float); `flac` only for
    // sources whose speakers FLAC keeps (unified_is_flac). Null, with the
    // error in `error`, when it cannot.
    static std::shared_ptr<StagedUnifiedFile> create(const QString& output_dir, const QString& source_path,
                                                     double gain_db, const GainedStream& stream, bool flac,
                                                     QString* error);
    ~StagedUnifiedFile();

    // Appends the stream's block read last, in the unified file's form.
    // `measured`: the stream's output of that block as it was measured, if
    // it was; float and 16-bit blocks are written as they are (wider integer
    // files are rounded from the exact values). Error texts.
    QString write(GainedStream& stream, const SampleBlock* measured = nullptr);
    QString finish();

    // Whether this is the finished unified file of `source_path` at gain
    // `gain_db` for `output_dir`, as FLAC or not, the source unchanged since
    // it was read.
    bool holds(const QString& output_dir, const QString& source_path, double gain_db, bool flac) const;
    QString path() const;
    bool is_flac() const { return _flac; }
    // What the FLAC file holds in fewer bits than its source, in a few
    // words ("32-bit float samples as 24-bit FLAC: FLAC holds no float");
    // empty when nothing, or for a WAV file.
    QString narrowing() const;
    // Moves the file to `output_path`; it is then no longer removed. An error text.
    QString move_to(const QString& output_path);

private:
    StagedUnifiedFile() = default;

    QString _path;  // a unique name, taken for this file
    bool _moved = false;
    std::unique_ptr<SoundFileWriter> _writer;
    bool _finished = false;
    QString _output_dir;
    QString _source_path;
    double _gain_db = 0.0;
    bool _flac = false;
    int _source_subtype = 0;
    std::optional<FileStamp> _source_stamp;
};

// Writes the unified file of one converged result into `output_dir`,
// named after the input file, in the container `format` gives it. Never
// throws.
SavedFile save_single_file(const IterationResult& result, const QString& output_dir,
                           const OriginalFilenames& original_filenames,
                           const RunContext& ctx = RunContext::standalone(), OutputFormat format = OutputFormat::Wav);

// Saves every result on `workers` threads. The records in the order their
// saves finished; after a cancellation only those collected before it.
std::vector<SavedFile> save_final_results(const std::vector<IterationResult>& results, const QString& output_dir,
                                          const OriginalFilenames& original_filenames, int workers,
                                          const std::function<bool()>& cancel_callback,
                                          const RunContext& ctx = RunContext::standalone(),
                                          OutputFormat format = OutputFormat::Wav);

// Whether the unified file of a processed file is FLAC under `format`:
// judged by the name of the input it came from.
bool unified_is_flac(const QString& file_path, const QString& file_name, const OriginalFilenames& original_filenames,
                     OutputFormat format);

// "{stem}_unified.wav" for a processed file ("{stem}_unified.flac" when it
// is FLAC under `format`), the stem taken from its input's name; distinct
// for every entry of `original_filenames` (see the .cpp), whatever their
// containers, and short enough for the file system with the CD copy's
// longer suffix.
QString unified_output_name(const QString& file_path, const QString& file_name,
                            const OriginalFilenames& original_filenames, OutputFormat format = OutputFormat::Wav);

}  // namespace tonvale
