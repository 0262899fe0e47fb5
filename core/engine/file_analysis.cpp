#include "engine/file_analysis.h"

#include "base/audio_file.h"
#include "base/output_sink.h"
#include "base/stage_pool.h"
#include "engine/analysis_tables.h"
#include "engine/ffmpeg_measurement.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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

AnalysisResult analyze_file_worker(const QString& file_path, int index, int true_peak_timeout)
{
    const QString file_name = QFileInfo(file_path).fileName();
    auto failure = [&](const QString& reason) -> AnalysisResult {
        return AnalysisFailure{index, file_path, file_name, QStringLiteral("Analysis failed: ") + reason, false};
    };
    // Taken before the file is read: a change made while it is read leaves a
    // stamp of its own behind, and the mean is not trusted later.
    const std::optional<FileStamp> stamp = file_stamp(file_path);
    auto record_of = [&](int sample_rate, double rms, const LoudnessMeasurement& measurement, double mean) {
        FileCharacteristics record;
        record.index = index;
        record.file_path = file_path;
        record.file_name = file_name;
        record.sample_rate = sample_rate;
        record.current_lufs = measurement.integrated_lufs;
        record.current_true_peak_db = measurement.true_peak_db;
        record.true_peak_bound_db = measurement.true_peak_bound_db;
        record.rms_db = rms;
        if (stamp)
            record.sample_mean = SampleMean{mean, *stamp};
        return record;
    };

    // Most inputs can be handed to FFmpeg as they are: no float copy to write,
    // no whole file in memory, and the RMS is summed from a stream of blocks
    // while FFmpeg measures.
    const SoundFileInfoResult examined = read_sound_file_info(file_path);
    if (examined.info && ffmpeg_decodes_like_libsndfile(file_path, *examined.info)) {
        std::optional<MeasurementOutcome> measured;
        std::jthread measuring(
            [&] { measured = measure_wav_file_as_is(file_path, *examined.info, true_peak_timeout); });
        double sum = 0.0;
        std::size_t count = 0;
        SampleMeanSum mean(examined.info->subtype(), examined.info->frames * examined.info->channels);
        StreamReadResult read;
        if (examined.info->subtype() == SF_FORMAT_PCM_16) {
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
        if (!read.info)
            return failure(read.error);
        if (measured && measured->measurement)
            return record_of(read.info->sample_rate, rms_db(sum, count), *measured->measurement, mean.mean());
        if (measured)
            return failure(measured->error);
        // Not provably the same figures as a copy's: measure the copy.
    }

    AudioReadResult read = read_audio_float(file_path);
    if (!read.audio)
        return failure(read.error);
    const AudioData& audio = *read.audio;

    const SampleBlock block{std::span<const float>(audio.samples), audio.channels};
    const MeasurementOutcome measured = calculate_lufs_and_true_peak_ffmpeg(
        block, audio.sample_rate, true_peak_timeout, examined.info ? examined.info->channel_map : std::vector<int>{});
    if (!measured.measurement)
        return failure(measured.error);
    SampleMeanSum mean(audio.format & SF_FORMAT_SUBMASK, static_cast<std::int64_t>(audio.samples.size()));
    mean.add(audio.samples);
    return record_of(audio.sample_rate, rms_db(sum_of_squares(audio.samples), audio.samples.size()),
                     *measured.measurement, mean.mean());
}

std::optional<AnalysisOutcome> analyze_files(const QStringList& file_paths, int workers,
                                             const AnalysisSettings& settings)
{
    print_line(QStringLiteral("Analyzing audio files with FFmpeg ebur128... (Parallel: %1 threads)").arg(workers));
    print_line();

    std::vector<std::function<AnalysisResult()>> tasks;
    for (int i = 0; i < file_paths.size(); ++i) {
        const QString path = file_paths[i];
        const int timeout = settings.true_peak_timeout;
        tasks.emplace_back([path, i, timeout] { return analyze_file_worker(path, i, timeout); });
    }

    std::vector<FileCharacteristics> records;
    const qsizetype total = file_paths.size();
    const bool completed = run_stage<AnalysisResult>(workers, std::move(tasks), [&](AnalysisResult&& result) {
        if (settings.cancel_callback && settings.cancel_callback()) {
            print_line(QStringLiteral("  File analysis cancelled by user"));
            return false;
        }
        if (auto* record = std::get_if<FileCharacteristics>(&result)) {
            print_line(QStringLiteral("  Completed (%1/%2): %3").arg(record->index + 1).arg(total).arg(record->file_name));
            records.push_back(std::move(*record));
        } else {
            const auto& failure = std::get<AnalysisFailure>(result);
            print_line(QStringLiteral("  Error: ") + failure.file_path + QStringLiteral(" - ") + failure.error);
        }
        return true;
    });
    if (!completed || records.empty())
        return std::nullopt;

    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.index < b.index; });

    print_line();
    print_line(QStringLiteral("Calculating target LUFS..."));
    print_line();
    for (const QString& line : ceiling_table_lines(records, settings.target_tp_db, settings.ambiguous_width))
        print_line(line);

    AnalysisOutcome outcome;
    outcome.target_lufs = unified_target(records, settings.target_tp_db);
    for (auto& record : records) {
        record.required_gain = outcome.target_lufs - record.current_lufs;
        record.target_lufs = outcome.target_lufs;
    }
    for (const QString& line : target_table_lines(records, outcome.target_lufs, settings.ambiguous_width))
        print_line(line);

    outcome.records = std::move(records);
    return outcome;
}

}  // namespace tonvale
