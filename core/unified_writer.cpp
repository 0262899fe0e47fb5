#include "unified_writer.h"

#include "file_operations.h"
#include "gain_processing.h"
#include "output_sink.h"
#include "stage_pool.h"
#include "wav_metadata.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <exception>
#include <memory>

namespace tonvale {

QString unified_output_name(const QString& file_path, const QString& file_name,
                            const OriginalFilenames& original_filenames)
{
    QString name = file_name;
    if (const auto* entry = find_original_entry(original_filenames, file_path, file_name))
        name = entry->second;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString stem = dot > 0 ? name.left(dot) : name;
    // Converted FLAC and M4A inputs arrive as "{stem}_temp.wav".
    if (stem.endsWith(QLatin1String("_temp")))
        stem.chop(5);
    return stem + QStringLiteral("_unified.wav");
}

namespace {

SavedFile failed(const IterationResult& result, const QString& error)
{
    SavedFile saved;
    saved.file_name = result.file_name;
    saved.error = error;
    return saved;
}

// The second half of a save: the staged file written, tagged and moved into
// place. Returns the record.
using FinishSave = std::function<SavedFile()>;

// The first half of a save, up to the gained block in memory; the rest is
// left to the returned second half, so that the next file can be read while
// this one is written.
FinishSave start_save(const IterationResult& result, const QString& output_dir,
                      const OriginalFilenames& original_filenames)
{
    auto done = [](SavedFile saved) -> FinishSave { return [saved] { return saved; }; };

    const QString output_filename = unified_output_name(result.file_path, result.file_name, original_filenames);
    const QString output_path = QDir(output_dir).filePath(output_filename);

    if (result.file_path.isEmpty() || !QFileInfo::exists(result.file_path))
        return done(failed(result, QStringLiteral("Source file not found: ")
                                       + (result.file_path.isEmpty() ? QStringLiteral("Unknown") : result.file_path)));

    // The file is written under a name of its own and moved into place when
    // complete, so that two inputs of the same name never interleave in one
    // file and no half-written file ever stands under the final name.
    auto staging = std::make_shared<QTemporaryFile>(QDir(output_dir).filePath(QStringLiteral(".tonvale_XXXXXX.wav.part")));
    if (!staging->open())
        return done(failed(result, QStringLiteral("Audio processing failed: ") + staging->errorString()));
    staging->close();
    // Temporary files are private to their owner; the unified file is not.
    staging->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                            | QFileDevice::ReadOther);

    auto gained = std::make_shared<GainedOutputResult>(read_output_block(result.file_path, result.applied_gain));
    if (!gained->output)
        return done(failed(result, QStringLiteral("Audio processing failed: ") + gained->error));

    return [result, output_path, output_filename, staging, gained, &original_filenames]() mutable -> SavedFile {
        {
            // 32-bit float and 16-bit blocks are written as they are; any other
            // subtype gets the source's own, libsndfile converting the floats.
            const int source_format = gained->output->format;
            const int format = (source_format & SF_FORMAT_TYPEMASK) | (source_format & SF_FORMAT_SUBMASK);
            const QString write_error = write_sound_file(staging->fileName(), gained->output->block.view(),
                                                         gained->output->sample_rate, format);
            gained.reset();  // the block is let go before the tags are copied
            if (!write_error.isEmpty())
                return failed(result, QStringLiteral("Audio processing failed: ") + write_error);
        }
        const auto* entry = find_original_entry(original_filenames, result.file_path, result.file_name);
        const QString tag_source = entry ? entry->first : result.file_path;
        if (!tag_source.isEmpty() && QFileInfo::exists(tag_source)) {
            if (simple_metadata_copy(tag_source, staging->fileName(), true))
                print_line(QStringLiteral("    [OK] Metadata copied successfully"));
            else
                print_line(QStringLiteral("    [FAILED] Metadata copy failed"));
        } else {
            print_line(QStringLiteral("    Warning: Source file for metadata not found: ") + result.file_name);
        }

        const QString move_error = replace_file(staging->fileName(), output_path);
        if (!move_error.isEmpty())
            return failed(result, QStringLiteral("Audio processing failed: ") + move_error);
        staging->setAutoRemove(false);

        SavedFile saved;
        saved.file_name = result.file_name;
        saved.success = true;
        saved.output_path = output_path;
        saved.output_filename = output_filename;
        return saved;
    };
}

// Either half of a save ends as a failure of this file when a library throws.
FinishSave start_save_softly(const IterationResult& result, const QString& output_dir,
                             const OriginalFilenames& original_filenames)
{
    FinishSave finish;
    try {
        finish = start_save(result, output_dir, original_filenames);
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
                           const OriginalFilenames& original_filenames)
{
    return start_save_softly(result, output_dir, original_filenames)();
}

std::vector<SavedFile> save_final_results(const std::vector<IterationResult>& results, const QString& output_dir,
                                          const OriginalFilenames& original_filenames, int workers,
                                          const std::function<bool()>& cancel_callback)
{
    print_line();
    print_line(QStringLiteral("Saving files... (Parallel: %1 threads)").arg(workers));
    print_line();

    // A file is read while the one before it is written. Each half holds one
    // gained block at most, so a worker has at most two files in memory, each
    // no larger than the file as 32-bit floats.
    std::vector<TwoPartTask<SavedFile>> tasks;
    for (const auto& result : results)
        tasks.emplace_back([&result, &output_dir, &original_filenames] {
            return start_save_softly(result, output_dir, original_filenames);
        });

    std::vector<SavedFile> saved_files;
    run_two_part_stage<SavedFile>(workers, std::move(tasks), [&](SavedFile&& saved) {
        if (cancel_callback && cancel_callback()) {
            print_line(QStringLiteral("  File saving cancelled by user"));
            return false;
        }
        if (saved.success)
            print_line(QStringLiteral("  Save completed: ") + saved.output_filename);
        else
            print_line(QStringLiteral("  Save error: ") + saved.file_name + QStringLiteral(" - ")
                       + (saved.error.isEmpty() ? QStringLiteral("Unknown error") : saved.error));
        saved_files.push_back(std::move(saved));
        return true;
    });
    return saved_files;
}

}  // namespace tonvale
