#include "conversion/cd_conversion.h"

#include "base/audio_file.h"
#include "base/file_operations.h"
#include "base/gain_processing.h"
#include "base/output_sink.h"
#include "base/run_progress.h"
#include "base/sound_format_names.h"
#include "base/stage_pool.h"
#include "base/run_marks.h"
#include "metadata/wav_metadata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tonvale {

namespace {

// 44.1 kHz 16-bit samples, in whatever container.
bool has_cd_resolution(const SoundFileInfo& info)
{
    return info.sample_rate == CD_SAMPLE_RATE && info.subtype() == SF_FORMAT_PCM_16;
}

// A CD-format file as it stands: a WAV file of CD resolution. A FLAC
// unified file of that resolution still needs its WAV copy.
bool is_cd_format(const SoundFileInfo& info)
{
    const int container = info.format & SF_FORMAT_TYPEMASK;
    return has_cd_resolution(info) && (container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX);
}

// Carries a message meant for the user out of the nested helpers and lambdas. The task bodies
// catch it as std::exception, so nothing depends on this exact type.
struct CdError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// toStdString encodes as UTF-8, which is why the catch blocks decode what() with fromUtf8; both
// ends must agree or file names with accents come out garbled.
[[noreturn]] void fail(const QString& description)
{
    throw CdError(description.toStdString());
}

// The copy gets a fresh modification time from the file system, so the source's time is set on it
// afterwards. The order matters: writing the bytes after setting the time would change it again.
void copy_keeping_time(const QString& source, const QString& target)
{
    std::error_code error;
    // overwrite_existing is needed because the target is the staging file, which already exists,
    // though empty, when this runs.
    std::filesystem::copy_file(native_path(source), native_path(target),
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        fail(QStringLiteral("Cannot copy %1: %2").arg(source, QString::fromStdString(error.message())));
    const auto modified = std::filesystem::last_write_time(native_path(source), error);
    // The time is written only if it could be read. The check below then covers both steps, since
    // `error` holds whichever of them failed.
    if (!error)
        std::filesystem::last_write_time(native_path(target), modified, error);
    if (error)
        fail(QStringLiteral("Cannot keep the modification time of %1: %2")
                 .arg(source, QString::fromStdString(error.message())));
}

// Ties the resampler to scope, so that it is also released when a read, write or resampling error
// leaves write_cd_audio by exception.
struct SoxrDeleter {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using SoxrHandle = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

// Reads, resamples where needed and dithers to 16 bits a block at a time,
// so that no file is ever whole in memory. libsoxr's stream gives, block by
// block and once flushed, the samples its one-shot call gives for the whole
// signal: the full length at the new rate.
// `output_path` is the file `target` becomes, which error texts name.
void write_cd_audio(const QString& source, const QString& target, const QString& output_path, double gain = 1.0)
{
    SoundFileInfo info;
    QString error;
    SndfileHandle input = open_for_reading(source, &info, &error);
    if (!input)
        fail(error);
    const int channels = info.channels;
    const auto width = static_cast<std::size_t>(channels);
    // More than two channels with named speakers need the extensible header
    // to keep their names; everything else is a plain WAV file.
    const bool keeps_layout = channels > 2 && !info.channel_map.empty();
    const auto output = SoundFileWriter::create(target, CD_SAMPLE_RATE, channels,
                                                (keeps_layout ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_16,
                                                PeakChunk::Write, &error, info.channel_map,
                                                QLatin1Char('\'') + QDir::toNativeSeparators(output_path) + QLatin1Char('\''));
    if (!output)
        fail(error);

    constexpr std::size_t BLOCK_FRAMES = 16384;
    // Samples of CD resolution in another container pass as they are: no
    // dither on what is 16-bit already.
    if (gain == 1.0 && has_cd_resolution(info)) {
        std::vector<std::int16_t> block(BLOCK_FRAMES * width);
        for (;;) {
            const sf_count_t read = sf_readf_short(input.get(), block.data(), static_cast<sf_count_t>(BLOCK_FRAMES));
            if (read <= 0)
                break;
            const auto count = static_cast<std::size_t>(read) * width;
            if (const QString write_error = output->write(SampleBlock{std::span<const std::int16_t>(block.data(), count), channels});
                !write_error.isEmpty())
                fail(write_error);
        }
        if (const QString close_error = output->close(); !close_error.isEmpty())
            fail(close_error);
        return;
    }

    SoxrHandle resampler;
    if (info.sample_rate != CD_SAMPLE_RATE) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t soxr_failure = nullptr;
        resampler.reset(soxr_create(info.sample_rate, CD_SAMPLE_RATE, static_cast<unsigned>(channels), &soxr_failure,
                                    &io, &quality, nullptr));
        if (soxr_failure || !resampler)
            fail(QStringLiteral("Resampling failed: ") + QString::fromUtf8(soxr_failure ? soxr_failure : "no resampler"));
    }

    std::vector<float> read_block(BLOCK_FRAMES * width);
    std::vector<double> samples(BLOCK_FRAMES * width);
    // A block's worth from sources down to a fifth of the CD rate; from lower
    // ones the stream takes a block in several calls.
    const std::size_t out_capacity = BLOCK_FRAMES * 6;
    std::vector<double> resampled(out_capacity * width);
    std::vector<std::int16_t> pcm16(std::max(BLOCK_FRAMES, out_capacity) * width);
    std::int64_t frames_in = 0;
    std::int64_t frames_out = 0;

    // Scales, dithers and writes `frames` of `block` (ours to change), at
    // most up to `limit` frames in all.
    auto write_out = [&](double* block, std::size_t frames, std::int64_t limit) {
        frames = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(frames), limit - frames_out));
        if (frames == 0)
            return;
        const std::size_t count = frames * width;
        if (gain != 1.0)
            for (std::size_t i = 0; i < count; ++i)
                block[i] *= gain;
        dither_to_int16(std::span<const double>(block, count), std::span<std::int16_t>(pcm16.data(), count));
        if (const QString write_error = output->write(SampleBlock{std::span<const std::int16_t>(pcm16.data(), count), channels});
            !write_error.isEmpty())
            fail(write_error);
        frames_out += static_cast<std::int64_t>(frames);
    };
    auto resample = [&](const double* block, std::size_t frames, std::int64_t limit) {
        // Called with no block, the stream is flushed until it has nothing left.
        for (;;) {
            std::size_t used = 0;
            std::size_t made = 0;
            if (const soxr_error_t failure = soxr_process(resampler.get(), block, frames, block ? &used : nullptr,
                                                          resampled.data(), out_capacity, &made))
                fail(QStringLiteral("Resampling failed: ") + QString::fromUtf8(failure));
            write_out(resampled.data(), made, limit);
            if (block) {
                block += used * width;
                frames -= used;
                if (frames == 0)
                    return;
            } else if (made == 0) {
                return;
            }
        }
    };

    const std::int64_t no_limit = std::numeric_limits<std::int64_t>::max();
    for (;;) {
        const sf_count_t read = sf_readf_float(input.get(), read_block.data(), static_cast<sf_count_t>(BLOCK_FRAMES));
        if (read <= 0)
            break;  // a file whose header promises more than it holds yields what is there
        const auto frames = static_cast<std::size_t>(read);
        std::copy(read_block.begin(), read_block.begin() + static_cast<std::ptrdiff_t>(frames * width), samples.begin());
        frames_in += read;
        if (resampler)
            resample(samples.data(), frames, no_limit);
        else
            write_out(samples.data(), frames, no_limit);
    }
    if (resampler)
        resample(nullptr, 0,
                 std::llround(static_cast<double>(frames_in) * CD_SAMPLE_RATE / static_cast<double>(info.sample_rate)));
    if (const QString close_error = output->close(); !close_error.isEmpty())
        fail(close_error);
}

// Writes a file under a name of its own beside `output_path` and moves it
// into place when complete: a failed or interrupted file never stands under
// the final name, and nothing half-written replaces an earlier good copy.
template <typename Write>
void write_into_place(const QString& output_path, Write&& write)
{
    // Being in the same folder as the final file keeps both names on one file system, so the move
    // need not copy the data. If anything below throws, the destructor removes the staging file.
    QTemporaryFile staging(QFileInfo(output_path).absoluteDir().filePath(marked_template(QStringLiteral(".tonvale_"), QStringLiteral(".wav.part"))));
    if (!staging.open())
        fail(QStringLiteral("Cannot create a file in %1: %2")
                 .arg(QFileInfo(output_path).absolutePath(), staging.errorString()));
    // Only the reserved name is wanted here; `write` opens the file again by its path.
    staging.close();
    // Temporary files are private to their owner; the CD file is not.
    staging.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                           | QFileDevice::ReadOther);
    write(staging.fileName());
    const QString move_error = replace_file(staging.fileName(), output_path);
    if (!move_error.isEmpty())
        fail(QStringLiteral("Cannot move the file into place: ") + move_error);
    // Set only once the move has succeeded: the file now belongs to `output_path`, and the
    // destructor has nothing left to clean up.
    staging.setAutoRemove(false);
}

CdConversionResult convert_single_unchecked(const QString& file_path, const QString& file_name,
                                            const QString& output_path, const RunContext& ctx)
{
    CdConversionResult result;
    result.file_name = file_name;

    const SoundFileInfoResult examined = read_sound_file_info(file_path);
    if (!examined.info)
        fail(examined.error);
    const SoundFileInfo& info = *examined.info;

    write_into_place(output_path, [&](const QString& staging) {
        if (is_cd_format(info)) {
            // The tags travel inside the copied bytes.
            copy_keeping_time(file_path, staging);
        } else {
            write_cd_audio(file_path, staging, output_path);
            result.metadata_copied = simple_metadata_copy(file_path, staging, false, ctx);
            // The samples of a file of CD resolution are copied as they are.
            result.converted = !has_cd_resolution(info);
            result.source_sr = info.sample_rate;
            result.source_subtype = sound_subtype_name(info.format);
        }
    });
    result.success = true;
    return result;
}

}  // namespace

QString cd_file_name(const QString& unified_file_name)
{
    // Unified names are distinct per input, and so are the names made from them.
    // A FLAC unified file's copy is a CD-format WAV file as every other.
    for (const char* suffix : {".wav", ".flac"})
        if (unified_file_name.endsWith(QStringLiteral("_unified") + QLatin1String(suffix)))
            return unified_file_name.chopped(int(qstrlen(suffix))) + QStringLiteral("_cd.wav");
    return unified_file_name;
}

CdConversionResult _convert_single_cd_file_worker(const QString& file_path, const QString& file_name,
                                                  const QString& output_path, const RunContext& ctx)
{
    try {
        return convert_single_unchecked(file_path, file_name, output_path, ctx);
    } catch (const std::exception& error) {
        CdConversionResult result;
        result.file_name = file_name;
        result.error = QString::fromUtf8(error.what()) + removed_earlier_output(output_path);
        return result;
    }
}

std::optional<std::vector<CdCopy>> convert_to_cd_format(const std::vector<SavedFile>& saved_files,
                                                        const QString& output_dir, int workers,
                                                        const std::function<bool()>& cancel_callback,
                                                        const RunContext& ctx, std::vector<CdFailure>* failures)
{
    bool any_needs_conversion = false;
    for (const SavedFile& saved : saved_files) {
        if (!saved.success)
            continue;
        const SoundFileInfoResult examined = read_sound_file_info(saved.output_path);
        if (!examined.info) {
            ctx.print_line(QStringLiteral("  Warning: Cannot check format for %1: %2").arg(saved.file_name, examined.error));
            continue;
        }
        any_needs_conversion = any_needs_conversion || !is_cd_format(*examined.info);
    }
    if (!any_needs_conversion)
        return std::nullopt;

    const QString cd_output_dir = QDir(output_dir).filePath(QStringLiteral("output_cd44"));
    // No folder, no copies: each is missing for that reason, and the files
    // already written stand.
    if (const QString error = create_folder(cd_output_dir); !error.isEmpty()) {
        const QString why = QStringLiteral("cannot create the folder ") + QDir::toNativeSeparators(cd_output_dir)
                            + QStringLiteral(": ") + error;
        ctx.print_line();
        ctx.print_line(QStringLiteral("  [ERROR] No CD copies: ") + why);
        for (const SavedFile& saved : saved_files)
            if (saved.success && failures)
                failures->push_back({saved.track, saved.source_path, why});
        return std::vector<CdCopy>();
    }

    const int max_workers = std::max(1, std::min(static_cast<int>(saved_files.size()), workers));
    ctx.print_line();
    ctx.print_line(QStringLiteral("Converting to CD format... (Parallel: %1 threads)").arg(max_workers));
    ctx.print_line(QStringLiteral("Resampling method: soxr HQ (high quality)"));
    ctx.print_line(QStringLiteral("Dithering: TPDF triangular (16-bit conversion)"));
    ctx.print_line(QStringLiteral("Output directory: ") + cd_output_dir);
    ctx.print_line();

    // Each task's copy and the saved file it comes from, by the task's place.
    using Made = std::pair<std::size_t, CdConversionResult>;
    std::vector<std::function<Made()>> tasks;
    std::vector<std::pair<CdCopy, const SavedFile*>> planned;
    for (const SavedFile& saved : saved_files) {
        if (!saved.success)
            continue;
        const QString name = cd_file_name(QFileInfo(saved.output_path).fileName());
        const QString target = QDir(cd_output_dir).filePath(name);
        planned.push_back({CdCopy{saved.output_path, target, false, saved.track}, &saved});
        tasks.emplace_back([source = saved.output_path, name, target, &ctx, at = planned.size() - 1] {
            return Made{at, _convert_single_cd_file_worker(source, name, target, ctx)};
        });
    }

    std::vector<CdCopy> copies;
    int converted_count = 0;
    int copied_count = 0;
    const int total = static_cast<int>(tasks.size());
    int finished = 0;
    ctx.stage_started(RunStage::Cd, total);
    const bool completed =
        run_stage<Made>(max_workers, std::move(tasks), [&](Made&& done) {
            if (cancel_callback && cancel_callback()) {
                ctx.print_line(QStringLiteral("  CD format conversion cancelled by user"));
                return false;
            }
            const CdConversionResult& result = done.second;
            const auto& [made, saved] = planned[done.first];
            if (result.success) {
                ctx.file_written(RunStage::Cd, saved->source_path, ++finished, total, made.output_path,
                                 result.file_name);
                CdCopy copy = made;
                copy.converted = result.converted;
                copies.push_back(copy);
            } else {
                ctx.file_finished(RunStage::Cd, saved->source_path, ++finished, total, FileOutcome::Failed,
                                  QStringLiteral("no CD copy: ") + result.error);
                if (failures)
                    failures->push_back({saved->track, saved->source_path, result.error});
            }
            if (!result.success) {
                ctx.print_line(QStringLiteral("  [ERROR] %1: %2").arg(result.file_name, result.error));
            } else if (result.converted) {
                ctx.print_line(QStringLiteral("  [CONVERT] %1 (%2Hz/%3 -> 44.1kHz/16bit)")
                                   .arg(result.file_name, QString::number(result.source_sr.value_or(0)),
                                        result.source_subtype.value_or(QString())));
                ++converted_count;
            } else {
                ctx.print_line(QStringLiteral("  [COPY] ") + result.file_name);
                ++copied_count;
            }
            return true;
        });
    if (!completed)
        return std::nullopt;

    ctx.print_line();
    ctx.print_line(QStringLiteral("CD format conversion completed"));
    ctx.print_line(QStringLiteral("  Converted: %1 file(s)").arg(converted_count));
    ctx.print_line(QStringLiteral("  Copied: %1 file(s)").arg(copied_count));
    ctx.print_line(QStringLiteral("  Output: ") + cd_output_dir);
    ctx.print_line();
    return copies;
}

QStringList rewrite_cd_copies(const std::vector<CdRewrite>& rewrites, int workers, const RunContext& ctx)
{
    std::vector<std::function<QString()>> tasks;
    for (const auto& [copy, gain_db] : rewrites)
        tasks.emplace_back([copy, gain = std::pow(10.0, gain_db / 20.0), &ctx]() -> QString {
            try {
                write_into_place(copy.output_path, [&](const QString& staging) {
                    write_cd_audio(copy.source_path, staging, copy.output_path, gain);
                    simple_metadata_copy(copy.source_path, staging, false, ctx);
                });
                return QString();
            } catch (const std::exception& error) {
                return QStringLiteral("  [ERROR] %1: %2").arg(QFileInfo(copy.output_path).fileName(),
                                                              QString::fromUtf8(error.what()));
            }
        });
    QStringList errors;
    run_stage<QString>(std::max(1, workers), std::move(tasks), [&](QString&& error) {
        if (!error.isEmpty())
            errors << error;
        return true;
    });
    return errors;
}

}  // namespace tonvale
