#include "engine/file_analysis.h"

#include "base/audio_file.h"
#include "base/gain_processing.h"
#include "base/number_format.h"
#include "base/output_sink.h"
#include "base/run_progress.h"
#include "base/stage_pool.h"
#include "engine/album_gains.h"
#include "engine/analysis_tables.h"
#include "engine/ffmpeg_measurement.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <thread>

namespace tonvale {

namespace {

// Continues a running sum: blocks summed one after the other in file order
// give the sum of the whole file, to the last bit, and 16-bit samples give
// the sum of their float reads.
double sum_of_squares(std::span<const float> samples, double sum = 0.0)
{
    for (const float s : samples)
        sum += static_cast<double>(s) * static_cast<double>(s);
    return sum;
}

double sum_of_squares(std::span<const std::int16_t> samples, double sum)
{
    for (const std::int16_t s : samples) {
        const double x = pcm16_to_double(s);
        sum += x * x;
    }
    return sum;
}

// The exact sum of the squares of stored 16-bit samples (no overflow below
// 2^33 samples).
std::uint64_t integer_sum_of_squares(std::span<const std::int16_t> samples, std::uint64_t sum)
{
    for (const std::int16_t s : samples)
        sum += static_cast<std::uint64_t>(static_cast<std::int32_t>(s) * static_cast<std::int32_t>(s));
    return sum;
}

double rms_db(double sum_of_squares, std::size_t count)
{
    const double rms = count == 0 ? 0.0 : std::sqrt(sum_of_squares / static_cast<double>(count));
    return rms > 0.0 ? 20.0 * std::log10(rms) : -std::numeric_limits<double>::infinity();
}

}  // namespace

namespace {

// What one read of a file gives besides its measurement.
struct FileSums {
    int sample_rate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    double sum_of_squares = 0.0;
    std::size_t count = 0;
    std::vector<double> means;  // per channel
    bool constant = false;      // every channel one value throughout
};

double mean_square(const FileSums& sums)
{
    return sums.count == 0 ? 0.0 : sums.sum_of_squares / static_cast<double>(sums.count);
}

// Whether the file's DC outweighs the rest of it. The meter's K-weighting
// removes DC, but not the step at the start of a file that begins on an
// offset: where the offset is large beside the signal, that step is most of
// what the meter hears, and the file is measured with its DC removed, as it
// will be written.
bool dc_outweighs_signal(const FileSums& sums)
{
    double dc_power = 0.0;
    for (const double mean : sums.means)
        dc_power += mean * mean;
    dc_power /= static_cast<double>(std::max<std::size_t>(sums.means.size(), 1));
    return dc_power > 0.0 && dc_power >= mean_square(sums) - dc_power;
}

// The file at 0 dB through the gain routine (each channel's mean removed),
// measured.
MeasurementOutcome measure_without_dc(const QString& path, const SampleMean& mean, int timeout, bool mono_as_dual_mono)
{
    QString error;
    const std::unique_ptr<GainedStream> stream = GainedStream::open(path, 0.0, mean, &error);
    if (!stream) {
        MeasurementOutcome outcome;
        outcome.error = error;
        return outcome;
    }
    return measure_blocks({stream->channels(), stream->sample_rate(), !stream->is_int16(), stream->frames(),
                           stream->channel_map(), mono_as_dual_mono},
                          [&stream](const BlockWriter& write) -> QString {
                              while (stream->next())
                                  if (QString error = write(stream->output()); !error.isEmpty())
                                      return error;
                              return stream->error();
                          },
                          timeout);
}

}  // namespace

namespace {

// A file's sums and its measurement, or why it could not be read.
struct ReadFile {
    FileSums sums;
    MeasurementOutcome measured;
    QString read_error;  // set when the file could not be read
};

// The sums taken from a stream of the file's blocks while FFmpeg measures
// the file as it is: no float copy to write, no whole file in memory.
// Nothing when FFmpeg's figure cannot be trusted to be the copy's: the
// caller then measures a copy.
std::optional<ReadFile> read_while_ffmpeg_measures(const QString& file_path, const SoundFileInfo& info,
                                                   int true_peak_timeout, bool mono_as_dual_mono)
{
    std::optional<MeasurementOutcome> as_is;
    std::jthread measuring(
        [&] { as_is = measure_wav_file_as_is(file_path, info, true_peak_timeout, mono_as_dual_mono); });
    SampleMeanSum mean(info.subtype(), info.frames * info.channels, info.channels);
    StreamReadResult read;
    double sum = 0.0;
    std::size_t count = 0;
    if (info.subtype() == SF_FORMAT_PCM_16) {
        std::uint64_t squares = 0;
        read = read_audio_blocks<std::int16_t>(file_path, [&](std::span<const std::int16_t> block) {
            squares = integer_sum_of_squares(block, squares);
            mean.add(block);
            count += block.size();
        });
        // Below 2^53 every running sum of the float reads' squares (each a
        // multiple of 2^-30) is exact, and so equals the integer sum.
        if (squares < (std::uint64_t{1} << 53)) {
            sum = static_cast<double>(squares) * 0x1p-30;
        } else {
            count = 0;
            read = read_audio_blocks<std::int16_t>(file_path, [&](std::span<const std::int16_t> block) {
                sum = sum_of_squares(block, sum);
                count += block.size();
            });
        }
    } else {
        read = read_audio_blocks<float>(file_path, [&](std::span<const float> block) {
            sum = sum_of_squares(block, sum);
            mean.add(block);
            count += block.size();
        });
    }
    measuring.join();
    ReadFile result;
    if (!read.info) {
        result.read_error = read.error;
        return result;
    }
    // Without a figure that provably matches a copy's, the copy is measured.
    if (!as_is)
        return std::nullopt;
    result.sums = {read.info->sample_rate, read.info->channels, read.info->frames, sum, count, mean.means(),
                   mean.constant()};
    result.measured = std::move(*as_is);
    return result;
}

// The whole file read as float samples and that copy measured.
ReadFile read_and_measure_a_copy(const QString& file_path, const std::vector<int>& channel_map, int true_peak_timeout,
                                 bool mono_as_dual_mono)
{
    ReadFile result;
    AudioReadResult read = read_audio_float(file_path);
    if (!read.audio) {
        result.read_error = read.error;
        return result;
    }
    const AudioData& audio = *read.audio;
    SampleMeanSum mean(audio.format & SF_FORMAT_SUBMASK, static_cast<std::int64_t>(audio.samples.size()), audio.channels);
    mean.add(audio.samples);
    result.sums = {audio.sample_rate, audio.channels, audio.frames, sum_of_squares(audio.samples),
                   audio.samples.size(), mean.means(), mean.constant()};
    const SampleBlock block{std::span<const float>(audio.samples), audio.channels};
    result.measured =
        calculate_lufs_and_true_peak_ffmpeg(block, audio.sample_rate, true_peak_timeout, channel_map, mono_as_dual_mono);
    return result;
}

// How many of a float file's samples are NaN or infinite.
std::size_t non_finite_samples(const QString& file_path)
{
    std::size_t bad = 0;
    read_audio_blocks<float>(file_path, [&bad](std::span<const float> block) {
        bad += static_cast<std::size_t>(std::count_if(block.begin(), block.end(), [](float x) { return !std::isfinite(x); }));
    });
    return bad;
}

// A record's first fields: where the file is and what it holds.
FileCharacteristics record_head(const QString& file_path, int index, int sample_rate, int channels, std::int64_t frames)
{
    FileCharacteristics record;
    record.index = index;
    record.file_path = file_path;
    record.file_name = QFileInfo(file_path).fileName();
    record.sample_rate = sample_rate;
    record.channels = channels;
    record.duration_seconds = sample_rate > 0 ? static_cast<double>(frames) / static_cast<double>(sample_rate) : 0.0;
    return record;
}

// Why the meter's loudness of a signal that is not silence cannot be used,
// if it cannot: too short to gate, under the gate, over the meter's range.
std::optional<NotMeasurable> meter_verdict(double duration_seconds, MeterLimit limit)
{
    if (duration_seconds < MIN_MEASURABLE_SECONDS)
        return NotMeasurable::TooShort;
    if (limit == MeterLimit::Floor)
        return NotMeasurable::BelowGate;
    if (limit == MeterLimit::Top)
        return NotMeasurable::AboveRange;
    return std::nullopt;
}

AnalysisResult analysis_failure(const QString& file_path, int index, const QString& error, const QString& reason)
{
    return AnalysisFailure{index, file_path, QFileInfo(file_path).fileName(), QStringLiteral("Analysis failed: ") + error,
                           false, reason};
}

// The record of a file whose sums and measurement were taken; nothing, with
// why in `error`, when the meter gave no figures.
std::optional<FileCharacteristics> record_of(const QString& file_path, int index, const std::optional<FileStamp>& stamp,
                                             ReadFile read, int true_peak_timeout, bool mono_as_dual_mono, QString* error)
{
    const FileSums& sums = read.sums;
    FileCharacteristics record = record_head(file_path, index, sums.sample_rate, sums.channels, sums.frames);
    record.rms_db = rms_db(sums.sum_of_squares, sums.count);
    if (stamp)
        record.sample_mean = SampleMean{sums.means, *stamp};

    MeasurementOutcome& measured = read.measured;
    if (sums.constant) {
        // Nothing for the meter to hear: silence, or an offset that is
        // silence once its DC is removed.
        record.not_measurable = sums.sum_of_squares == 0.0 ? NotMeasurable::DigitalSilence : NotMeasurable::OffsetOnly;
        record.current_lufs = METER_FLOOR_LUFS;
        record.current_true_peak_db = measured.measurement ? measured.measurement->true_peak_db
                                                           : -std::numeric_limits<double>::infinity();
        if (measured.measurement)
            record.true_peak_bound_db = measured.measurement->true_peak_bound_db;
        return record;
    }
    if (record.sample_mean && dc_outweighs_signal(sums))
        measured = measure_without_dc(file_path, *record.sample_mean, true_peak_timeout, mono_as_dual_mono);
    if (!measured.measurement) {
        *error = measured.error;
        return std::nullopt;
    }
    const LoudnessMeasurement& measurement = *measured.measurement;
    record.current_lufs = measurement.integrated_lufs;
    record.current_true_peak_db = measurement.true_peak_db;
    record.true_peak_bound_db = measurement.true_peak_bound_db;
    record.not_measurable = meter_verdict(record.duration_seconds, measurement.loudness_limit);
    return record;
}

}  // namespace

AnalysisResult analyze_file_worker(const QString& file_path, int index, int true_peak_timeout, bool mono_as_dual_mono)
{
    auto failure = [&](const QString& error, const QString& reason) {
        return analysis_failure(file_path, index, error, reason);
    };
    // Taken before the file is read: a change made while it is read leaves a
    // stamp of its own behind, and the means are not trusted later.
    const std::optional<FileStamp> stamp = file_stamp(file_path);

    // Most inputs can be handed to FFmpeg as they are.
    const SoundFileInfoResult examined = read_sound_file_info(file_path);
    std::optional<ReadFile> read;
    if (examined.info && ffmpeg_decodes_like_libsndfile(file_path, *examined.info))
        read = read_while_ffmpeg_measures(file_path, *examined.info, true_peak_timeout, mono_as_dual_mono);
    if (!read)
        read = read_and_measure_a_copy(file_path, examined.info ? examined.info->channel_map : std::vector<int>{},
                                       true_peak_timeout, mono_as_dual_mono);
    if (!read->read_error.isEmpty())
        return failure(read->read_error, QStringLiteral("not a readable audio file"));
    // A float file can hold samples that are no numbers at all: one NaN
    // would spread through every filter it meets. Such a file is refused,
    // never written.
    if (!std::isfinite(read->sums.sum_of_squares)) {
        const std::size_t bad = non_finite_samples(file_path);
        return failure(QStringLiteral("it holds %1 sample(s) that are not numbers (NaN or infinite)").arg(bad),
                       QStringLiteral("holds samples that are not numbers"));
    }
    QString error;
    if (std::optional<FileCharacteristics> record =
            record_of(file_path, index, stamp, std::move(*read), true_peak_timeout, mono_as_dual_mono, &error))
        return std::move(*record);
    return failure(error, QStringLiteral("FFmpeg could not measure it"));
}

AnalysisResult plan_file_worker(const QString& file_path, int index, int true_peak_timeout, bool mono_as_dual_mono)
{
    auto failure = [&](const QString& error, const QString& reason) {
        return analysis_failure(file_path, index, error, reason);
    };
    const SoundFileInfoResult examined = read_sound_file_info(file_path);
    if (!examined.info)
        return failure(examined.error, QStringLiteral("not a readable audio file"));
    const SoundFileInfo& info = *examined.info;
    const MeasurementOutcome measured =
        measure_loudness_and_sample_peak(file_path, info.channels, true_peak_timeout, mono_as_dual_mono,
                                         info.sample_rate > 0 ? std::optional<double>(static_cast<double>(info.frames) / info.sample_rate)
                                                              : std::nullopt);
    if (!measured.measurement)
        return failure(measured.error, QStringLiteral("FFmpeg could not measure it"));
    const LoudnessMeasurement& measurement = *measured.measurement;
    FileCharacteristics record = record_head(file_path, index, info.sample_rate, info.channels, info.frames);
    record.current_lufs = measurement.integrated_lufs;
    record.current_true_peak_db = measurement.true_peak_db;
    record.not_measurable = !std::isfinite(measurement.true_peak_db)
                                ? std::optional<NotMeasurable>(NotMeasurable::DigitalSilence)
                                : meter_verdict(record.duration_seconds, measurement.loudness_limit);
    return record;
}

namespace {
std::optional<AnalysisOutcome> album_target(std::vector<FileCharacteristics> records, const AnalysisSettings& settings,
                                            const RunContext& ctx);
}  // namespace

std::optional<AnalysisOutcome> analyze_files(const QStringList& file_paths, int workers,
                                             const AnalysisSettings& settings, const RunContext& ctx)
{
    ctx.print_line(QStringLiteral("Analyzing audio files with FFmpeg ebur128... (Parallel: %1 threads)").arg(workers));
    ctx.print_line();
    auto track_of = [&settings](int position) {
        return position < static_cast<int>(settings.tracks.size()) ? settings.tracks[static_cast<size_t>(position)] : -1;
    };

    std::vector<std::function<AnalysisResult()>> tasks;
    for (int i = 0; i < file_paths.size(); ++i) {
        const QString path = file_paths[i];
        tasks.emplace_back([path, i, timeout = settings.true_peak_timeout, dual = settings.mono_as_dual_mono] {
            return analyze_file_worker(path, i, timeout, dual);
        });
    }

    std::vector<FileCharacteristics> records;
    const qsizetype total = file_paths.size();
    ctx.stage_started(RunStage::Analysis, static_cast<int>(total));
    int finished = 0;
    const bool completed = run_stage<AnalysisResult>(workers, std::move(tasks), [&](AnalysisResult&& result) {
        if (settings.cancel_callback && settings.cancel_callback()) {
            ctx.print_line(QStringLiteral("  File analysis cancelled by user"));
            return false;
        }
        if (auto* record = std::get_if<FileCharacteristics>(&result)) {
            // Named as the input it stands for, not as a trimmed or converted copy.
            record->file_name = input_name_of(settings.input_names, record->file_path);
            record->track = track_of(record->index);
            ctx.print_line(QStringLiteral("  Completed (%1/%2): %3").arg(record->index + 1).arg(total).arg(record->file_name));
            if (record->channels == 1)
                ctx.print_line(settings.mono_as_dual_mono
                                   ? QStringLiteral("    Mono: measured as dual mono, as it plays on two speakers")
                                   : QStringLiteral("    Mono: measured as one channel"));
            ctx.file_finished(RunStage::Analysis, record->file_path, ++finished, static_cast<int>(total),
                              FileOutcome::Done,
                              record->measurable() ? cformat("%.1f LUFS", record->current_lufs)
                                                   : not_measurable_reason(*record));
            records.push_back(std::move(*record));
        } else {
            auto& failure = std::get<AnalysisFailure>(result);
            failure.track = track_of(failure.index);
            ctx.print_line(QStringLiteral("  Error: ") + input_name_of(settings.input_names, failure.file_path)
                           + QStringLiteral(" - ") + failure.error);
            ctx.file_finished(RunStage::Analysis, failure.file_path, ++finished, static_cast<int>(total),
                              FileOutcome::Failed, failure.reason);
            if (settings.failures)
                settings.failures->push_back(failure);
        }
        return true;
    });
    if (!completed)
        return std::nullopt;
    if (records.empty()) {
        if (settings.why_nothing)
            *settings.why_nothing = QStringLiteral("no file could be read or measured");
        return std::nullopt;
    }

    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return album_target(std::move(records), settings, ctx);
}

namespace {

// The album's target from the files measured, with the files the meter
// gives no loudness of their own and both tables; nothing when none has one.
std::optional<AnalysisOutcome> album_target(std::vector<FileCharacteristics> records, const AnalysisSettings& settings,
                                            const RunContext& ctx)
{
    // The meter's floor or top is no loudness: such a file must not set the
    // album's target.
    const bool album_measured = any_measurable(records);
    if (!std::all_of(records.begin(), records.end(), [](const auto& record) { return record.measurable(); })) {
        ctx.print_line();
        ctx.print_line(QStringLiteral("Not measurable, left out of the target:"));
        for (const auto* record : in_run_order(records))
            if (!record->measurable())
                ctx.print_line(not_measurable_line(*record, album_measured));
    }
    if (!album_measured) {
        ctx.print_line();
        ctx.print_line(QStringLiteral("No file has a loudness the meter can measure: there is nothing to unify, and no file is written."));
        if (settings.why_nothing)
            *settings.why_nothing = QStringLiteral("no file has a loudness the meter can measure");
        return std::nullopt;
    }

    ctx.print_line();
    ctx.print_line(QStringLiteral("Calculating target LUFS..."));
    ctx.print_line();
    for (const QString& line : ceiling_table_lines(records, settings.target_tp_db, settings.ambiguous_width))
        ctx.print_line(line);

    AnalysisOutcome outcome;
    outcome.target_lufs = unified_target(records, settings.target_tp_db);
    set_album_target(records, outcome.target_lufs, settings.target_tp_db);
    for (const QString& line : target_table_lines(records, outcome.target_lufs, settings.ambiguous_width))
        ctx.print_line(line);

    outcome.records = std::move(records);
    return outcome;
}

}  // namespace

}  // namespace tonvale
