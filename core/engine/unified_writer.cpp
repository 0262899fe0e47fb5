#include "engine/unified_writer.h"

#include "base/file_operations.h"
#include "base/gain_processing.h"
#include "base/number_format.h"
#include "base/output_sink.h"
#include "base/run_marks.h"
#include "base/run_progress.h"
#include "base/stage_pool.h"
#include "conversion/alac_encoding.h"
#include "metadata/flac_metadata.h"
#include "metadata/wav_metadata.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <exception>
#include <memory>

namespace tonvale {

namespace {

const QString UNIFIED_SUFFIX = QStringLiteral("_unified.wav");
// The CD copy's "_unified_cd.wav" is three bytes longer than the unified
// file's suffix, and a FLAC unified file's ".flac" one byte longer; every
// name must fit.
constexpr qsizetype CD_SUFFIX_EXTRA = 3;

// libsndfile's FLAC compression level for unified files: 0.25 is FLAC's
// level 2, which encodes in about half the time of its default level 5 for
// files under 2 % larger (measured on the benchmark album).
constexpr double FLAC_COMPRESSION_LEVEL = 0.25;

// "{stem}_unified.flac" for "{stem}_unified.wav".
QString as_flac_name(const QString& wav_name)
{
    return wav_name.chopped(int(qstrlen(".wav"))) + QStringLiteral(".flac");
}

}  // namespace

namespace {

// Why the processed file at `path` stays WAV where FLAC was asked for
// ("2.1 layout kept in WAV: FLAC holds no such layout"), empty when FLAC
// keeps its speakers: FLAC names its own for each channel count.
QString speakers_flac_lacks(const QString& path)
{
    const SoundFileInfoResult read = read_sound_file_info(path);
    if (!read.info || flac_holds_speakers(read.info->channels, read.info->channel_map))
        return {};  // unreadable: the write says why
    if (read.info->channels > FLAC_MAX_CHANNELS)
        return QStringLiteral("%1 channels kept in WAV: FLAC holds at most %2").arg(read.info->channels).arg(FLAC_MAX_CHANNELS);
    return channel_layout_name(read.info->channels, read.info->channel_map)
           + QStringLiteral(" layout kept in WAV: FLAC holds no such layout");
}

// Whether the output format asks FLAC of the input that `file_path` stands for.
bool asks_flac(const QString& file_path, const QString& file_name, const OriginalFilenames& original_filenames,
               OutputFormat format)
{
    const auto* found = find_original_entry(original_filenames, file_path, file_name);
    return writes_flac(format, found ? found->second : file_name);
}

}  // namespace

bool unified_is_flac(const QString& file_path, const QString& file_name, const OriginalFilenames& original_filenames,
                     OutputFormat format)
{
    return asks_flac(file_path, file_name, original_filenames, format) && speakers_flac_lacks(file_path).isEmpty();
}

namespace {

// The unified file's name once its container is known.
QString unified_name(const QString& file_path, const QString& file_name, const OriginalFilenames& original_filenames,
                     bool flac)
{
    const auto* found = find_original_entry(original_filenames, file_path, file_name);
    if (!found) {
        const QString name = fit_file_name(file_stem(file_name), UNIFIED_SUFFIX, CD_SUFFIX_EXTRA);
        return flac ? as_flac_name(name) : name;
    }
    // The names are handed out in the map's order, which is the inputs'
    // order: the first input keeps "{stem}_unified.wav", a later one whose
    // name is taken gets "{stem}_2_unified.wav" and so on. They are told
    // apart by their stems, whatever the container: the ALAC and CD copies
    // named after them end alike.
    QSet<QString> taken;
    for (const auto& entry : original_filenames) {
        const QString name = distinct_file_name(file_stem(entry.second), UNIFIED_SUFFIX, taken, CD_SUFFIX_EXTRA);
        if (&entry == found)
            return flac ? as_flac_name(name) : name;
    }
    return {};
}

}  // namespace

QString unified_output_name(const QString& file_path, const QString& file_name,
                            const OriginalFilenames& original_filenames, OutputFormat format)
{
    return unified_name(file_path, file_name, original_filenames,
                        unified_is_flac(file_path, file_name, original_filenames, format));
}

std::shared_ptr<StagedUnifiedFile> StagedUnifiedFile::create(const QString& output_dir, const QString& source_path,
                                                             double gain_db, const GainedStream& stream, bool flac,
                                                             QString* error)
{
    std::shared_ptr<StagedUnifiedFile> staged(new StagedUnifiedFile);
    {
        // The name only: a temporary file object holds its descriptor as
        // long as it lives, and a staged file waits for the saving stage,
        // while every other input of the album is processed.
        const QString suffix = flac ? QStringLiteral(".flac.part") : QStringLiteral(".wav.part");
        QTemporaryFile file(QDir(output_dir).filePath(marked_template(QStringLiteral(".tonvale_"), suffix)));
        if (!file.open()) {
            *error = QStringLiteral("cannot write in ") + QDir::toNativeSeparators(output_dir) + QStringLiteral(": ")
                     + file.errorString();
            return nullptr;
        }
        file.setAutoRemove(false);
        staged->_path = file.fileName();
        // Temporary files are private to their owner; the unified file is not.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                            | QFileDevice::ReadOther);
    }
    // 32-bit float and 16-bit blocks are written as they are; any other
    // subtype gets the source's own, libsndfile converting the floats. FLAC
    // holds 8, 16 or 24 bits: wider sources are rounded to 24.
    const int subtype = stream.format() & SF_FORMAT_SUBMASK;
    int format = (stream.format() & SF_FORMAT_TYPEMASK) | subtype;
    if (flac)
        format = SF_FORMAT_FLAC
                 | (subtype == SF_FORMAT_PCM_16                               ? SF_FORMAT_PCM_16
                    : subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8 ? SF_FORMAT_PCM_S8
                                                                                 : SF_FORMAT_PCM_24);
    staged->_writer = SoundFileWriter::create(staged->_path, stream.sample_rate(), stream.channels(), format,
                                              PeakChunk::Write, error, stream.channel_map(),
                                              QStringLiteral("the unified file in ") + QDir::toNativeSeparators(output_dir));
    if (!staged->_writer)
        return nullptr;
    if (flac) {
        if (*error = staged->_writer->set_compression_level(FLAC_COMPRESSION_LEVEL); !error->isEmpty())
            return nullptr;
    }
    staged->_output_dir = output_dir;
    staged->_source_path = source_path;
    staged->_gain_db = gain_db;
    staged->_flac = flac;
    staged->_source_subtype = subtype;
    staged->_source_stamp = stream.source_stamp();
    return staged;
}

StagedUnifiedFile::~StagedUnifiedFile()
{
    _writer.reset();  // closed before the file is removed
    if (!_moved && !_path.isEmpty())
        QFile::remove(_path);
}

QString StagedUnifiedFile::write(GainedStream& stream, const SampleBlock* measured)
{
    if (!_writer)
        return QStringLiteral("Error writing '%1': the file is closed").arg(_path);
    // Wider integer files are rounded from the exact values, not from the
    // 32-bit floats that were measured.
    const int subtype = stream.format() & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32)
        return _writer->write(stream.exact_output());
    // Float and 16-bit blocks are written as they were measured: the file
    // is the signal whose loudness and true peak the iteration found, its
    // dither included.
    if (measured)
        return _writer->write(*measured);
    return _writer->write(stream.output());
}

QString StagedUnifiedFile::finish()
{
    if (!_writer)
        return QStringLiteral("Error closing '%1'").arg(_path);
    const QString error = _writer->close();
    _writer.reset();
    _finished = error.isEmpty();
    return error;
}

bool StagedUnifiedFile::holds(const QString& output_dir, const QString& source_path, double gain_db, bool flac) const
{
    return _finished && QFileInfo::exists(_path) && output_dir == _output_dir && source_path == _source_path && gain_db == _gain_db
           && flac == _flac && _source_stamp && file_stamp(source_path) == _source_stamp;
}

QString StagedUnifiedFile::narrowing() const
{
    if (!_flac)
        return {};
    switch (_source_subtype) {
    case SF_FORMAT_FLOAT:
        return QStringLiteral("32-bit float samples as 24-bit FLAC: FLAC holds no float");
    case SF_FORMAT_DOUBLE:
        return QStringLiteral("64-bit float samples as 24-bit FLAC: FLAC holds no float");
    case SF_FORMAT_PCM_32:
        return QStringLiteral("32-bit samples as 24-bit FLAC: FLAC files here hold at most 24 bits");
    default:
        return {};
    }
}

QString StagedUnifiedFile::path() const
{
    return _path;
}

QString StagedUnifiedFile::move_to(const QString& output_path)
{
    const QString error = replace_file(_path, output_path);
    if (error.isEmpty()) {
        _moved = true;
        _finished = false;  // gone from here: a later save writes its own
    }
    return error;
}

namespace {

SavedFile failed(const IterationResult& result, const QString& error)
{
    SavedFile saved;
    saved.file_name = result.file_name;
    saved.source_path = result.file_path;
    saved.error = error;
    saved.track = result.track;
    return saved;
}

// The unified file of `result` written into `output_dir` under its staging
// name, block by block from the analysed file.
std::shared_ptr<StagedUnifiedFile> write_staged_file(const IterationResult& result, const QString& output_dir,
                                                     bool flac, QString* error)
{
    const std::unique_ptr<GainedStream> stream =
        GainedStream::open(result.file_path, result.applied_gain, result.sample_mean, error);
    if (!stream)
        return nullptr;
    if (result.written_unchanged())
        stream->pass_unchanged();
    std::shared_ptr<StagedUnifiedFile> staged =
        StagedUnifiedFile::create(output_dir, result.file_path, result.applied_gain, *stream, flac, error);
    if (!staged)
        return nullptr;
    while (stream->next()) {
        if (*error = staged->write(*stream); !error->isEmpty())
            return nullptr;
    }
    if (*error = stream->error(); !error->isEmpty())
        return nullptr;
    if (*error = staged->finish(); !error->isEmpty())
        return nullptr;
    return staged;
}

// The second half of a save: the staged file tagged and moved into place.
// Returns the record.
using FinishSave = std::function<SavedFile()>;

// The first half of a save, up to the finished audio under its staging name
// (taken over from the iteration that wrote it when it holds this result);
// the tags and the move are left to the returned second half, so that the
// next file is written while this one is tagged.
FinishSave start_save(const IterationResult& result, const QString& output_dir,
                      const OriginalFilenames& original_filenames, const RunContext& ctx, OutputFormat format)
{
    auto done = [](SavedFile saved) -> FinishSave { return [saved] { return saved; }; };

    // FLAC when asked for and the speakers allow it: the file's header is read once.
    const bool flac_asked = asks_flac(result.file_path, result.file_name, original_filenames, format);
    const QString kept_in_wav = flac_asked ? speakers_flac_lacks(result.file_path) : QString();
    const bool flac = flac_asked && kept_in_wav.isEmpty();
    const QString output_filename = unified_name(result.file_path, result.file_name, original_filenames, flac);
    const QString output_path = QDir(output_dir).filePath(output_filename);

    if (result.file_path.isEmpty() || !QFileInfo::exists(result.file_path))
        return done(failed(result, QStringLiteral("Source file not found: ")
                                       + (result.file_path.isEmpty() ? QStringLiteral("Unknown") : result.file_path)));

    std::shared_ptr<StagedUnifiedFile> staged = result.staged_output;
    if (!staged || !staged->holds(output_dir, result.file_path, result.applied_gain, flac)) {
        QString error;
        staged = write_staged_file(result, output_dir, flac, &error);
        // A unified file an earlier run left under this name is not this
        // run's: it goes rather than pass for one.
        if (!staged)
            return done(failed(result, QStringLiteral("Audio processing failed: ") + error
                                           + removed_earlier_output(output_path)));
    }

    return [result, output_path, output_filename, staged, &original_filenames, ctx, kept_in_wav]() -> SavedFile {
        const auto* entry = find_original_entry(original_filenames, result.file_path, result.file_name);
        const QString tag_source = entry ? entry->first : result.file_path;
        if (!tag_source.isEmpty() && QFileInfo::exists(tag_source)) {
            const TagCopy copied = staged->is_flac() ? copy_tags_to_flac(tag_source, staged->path(), true, ctx)
                                                     : copy_wav_tags(tag_source, staged->path(), true, ctx);
            switch (copied) {
            case TagCopy::Copied:
                ctx.print_line(QStringLiteral("    [OK] Metadata copied successfully"));
                break;
            case TagCopy::NothingToCopy:
                ctx.print_line(QStringLiteral("    [NO TAGS] The input has no tags to carry over"));
                break;
            case TagCopy::Failed:
                ctx.print_line(QStringLiteral("    [FAILED] Metadata copy failed"));
                break;
            }
        } else {
            ctx.print_line(QStringLiteral("    Warning: Source file for metadata not found: ") + result.file_name);
        }
        if (const QString narrowing = staged->narrowing(); !narrowing.isEmpty())
            ctx.print_line(QStringLiteral("    [FLAC] ") + narrowing);
        else if (!kept_in_wav.isEmpty())
            ctx.print_line(QStringLiteral("    [FLAC] ") + kept_in_wav);

        const QString move_error = staged->move_to(output_path);
        if (!move_error.isEmpty())
            return failed(result, QStringLiteral("Audio processing failed: ") + move_error
                                      + removed_earlier_output(output_path));

        SavedFile saved;
        saved.file_name = result.file_name;
        saved.source_path = result.file_path;
        saved.track = result.track;
        saved.success = true;
        saved.output_path = output_path;
        saved.output_filename = output_filename;
        return saved;
    };
}

// Either half of a save ends as a failure of this file when a library throws.
FinishSave start_save_softly(const IterationResult& result, const QString& output_dir,
                             const OriginalFilenames& original_filenames, const RunContext& ctx, OutputFormat format)
{
    FinishSave finish;
    try {
        finish = start_save(result, output_dir, original_filenames, ctx, format);
    } catch (const std::exception& error) {
        return [saved = failed(result, QString::fromUtf8(error.what()))] { return saved; };
    }
    return [finish = std::move(finish), result]() -> SavedFile {
        try {
            return finish();
        } catch (const std::exception& error) {
            return failed(result, QString::fromUtf8(error.what()));
        }
    };
}

}  // namespace

SavedFile save_single_file(const IterationResult& result, const QString& output_dir,
                           const OriginalFilenames& original_filenames, const RunContext& ctx, OutputFormat format)
{
    return start_save_softly(result, output_dir, original_filenames, ctx, format)();
}

std::vector<SavedFile> save_final_results(const std::vector<IterationResult>& results, const QString& output_dir,
                                          const OriginalFilenames& original_filenames, int workers,
                                          const std::function<bool()>& cancel_callback, const RunContext& ctx,
                                          OutputFormat format)
{
    ctx.print_line();
    ctx.print_line(QStringLiteral("Saving files... (Parallel: %1 threads)").arg(workers));
    ctx.print_line();

    // A file's audio is written while the one before it is tagged; neither
    // half holds more than a block of samples.
    std::vector<TwoPartTask<SavedFile>> tasks;
    for (const auto& result : results)
        tasks.emplace_back([&result, &output_dir, &original_filenames, &ctx, format] {
            return start_save_softly(result, output_dir, original_filenames, ctx, format);
        });

    std::vector<SavedFile> saved_files;
    const int total = static_cast<int>(results.size());
    ctx.stage_started(RunStage::Saving, total);
    run_two_part_stage<SavedFile>(workers, std::move(tasks), [&](SavedFile&& saved) {
        if (cancel_callback && cancel_callback()) {
            ctx.print_line(QStringLiteral("  File saving cancelled by user"));
            return false;
        }
        const QString error = saved.error.isEmpty() ? QStringLiteral("Unknown error") : saved.error;
        if (saved.success)
            ctx.print_line(QStringLiteral("  Save completed: ") + saved.output_filename);
        else
            ctx.print_line(QStringLiteral("  Save error: ")
                       + (saved.source_path.isEmpty() ? saved.file_name
                                                      : input_name_of(original_filenames, saved.source_path))
                       + QStringLiteral(" - ") + error);
        // Written: the gain it got, or that it is as it came.
        QString detail = error;
        for (const IterationResult& result : results)
            if (saved.success && result.file_path == saved.source_path)
                detail = result.written_unchanged() ? QStringLiteral("unchanged")
                                                    : cformat("%+.2f dB", result.applied_gain);
        if (saved.success)
            ctx.file_written(RunStage::Saving, saved.source_path, static_cast<int>(saved_files.size()) + 1, total,
                             saved.output_path, detail);
        else
            ctx.file_finished(RunStage::Saving, saved.source_path, static_cast<int>(saved_files.size()) + 1, total,
                              FileOutcome::Failed, detail);
        saved_files.push_back(std::move(saved));
        return true;
    });
    return saved_files;
}

}  // namespace tonvale
