/*
 * Checks how loudness and true peak are obtained from FFmpeg's ebur128 meter, from reading its log
 * to running it on a stream of samples. The parsing rules are tried on fixed log texts, and the
 * availability check and the failure paths on small shell scripts that stand in for FFmpeg. The
 * remaining tests run the real program on generated sines whose loudness is known beforehand, or
 * compare the results with figures read directly from FFmpeg's log. The measurement fixture
 * redirects the temporary folder and the program folder, so that leftover files can be seen and a
 * script can take FFmpeg's place.
 */
#include "engine/ffmpeg_measurement.h"

#include "base/ffmpeg_runner.h"

#include "support/audio_fixtures.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <limits>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// Besides the integrated loudness, the summary holds other figures in LUFS: two thresholds and the
// low and high ends of the loudness range. None of them may be taken for the I: value.
const char* SUMMARY_TAIL =
    "[Parsed_ebur128_0 @ 0x55] Summary:\n"
    "\n"
    "  Integrated loudness:\n"
    "    I:         -14.3 LUFS\n"
    "    Threshold: -24.5 LUFS\n"
    "\n"
    "  Loudness range:\n"
    "    LRA:         2.1 LU\n"
    "    Threshold:  -34.4 LUFS\n"
    "    LRA low:    -15.2 LUFS\n"
    "    LRA high:   -13.1 LUFS\n"
    "\n"
    "  True peak:\n"
    "    Peak:        -0.4 dBFS\n";

// Running figures as the meter logs them for each frame. They carry the same I: label as the
// summary, so a parser that took the first match would report -30.2 instead of -14.3.
const char* FRAME_LINES =
    "[Parsed_ebur128_0 @ 0x55] t: 0.1  TARGET:-23 LUFS    M: -30.2 S:-120.7     I: -30.2 LUFS       LRA:   0.0 LU  FTPK: -3.0 -3.1 dBFS  TPK: -3.0 -3.1 dBFS\n"
    "[Parsed_ebur128_0 @ 0x55] t: 0.2  TARGET:-23 LUFS    M: -30.2 S:-120.7     I: -30.2 LUFS       LRA:   0.0 LU  FTPK: -2.0 -2.1 dBFS  TPK: -2.0 -2.1 dBFS\n";

// A row with lufs set expects a measurement and must have peak set too, as the loop dereferences
// it. A row without lufs expects a failure with the text in error.
struct ParseCase {
    const char* name;
    QString log;
    std::optional<double> lufs;
    std::optional<double> peak;
    const char* error;
};

}  // namespace

TEST(Ebur128Log, ParseRules)
{
    // The rows fix which figure wins. A Peak: line with a number comes first, the last such line
    // counting even if an n/a follows. Failing that, the last True peak: figure in dBTP is used,
    // ahead of a Peak: of -inf. Per-frame TPK: values and a dBFS figure with the word peak on its
    // line serve when those labels are absent; in the last row -6.5 is passed over because its
    // peak stands on the next line. A log with a loudness but no true peak fails as a whole.
    const ParseCase cases[] = {
        {"per-frame lines then the summary: last I: wins", QString::fromLatin1(FRAME_LINES) + QString::fromLatin1(SUMMARY_TAIL),
         -14.3, -0.4, ""},
        {"the last Peak: line counts, read from the end",
         QStringLiteral("I: -20.0 LUFS\n    Peak: -9.0 dBFS\nsomething\n    Peak: -0.4 dBFS\n    Peak: n/a\n"),
         -20.0, -0.4, ""},
        {"bare decimal point and plus sign", QStringLiteral("I: +5. LUFS\nPeak: 3. dBFS\n"), 5.0, 3.0, ""},
        {"loudness label and number on separate lines", QStringLiteral("I:\n   -18.5\n LUFS\nPeak: -1.0 dBFS"), -18.5, -1.0, ""},
        {"no loudness at all", QStringLiteral("Peak: -1.0 dBFS\n"), std::nullopt, std::nullopt,
         "Could not parse LUFS from FFmpeg output"},
        {"silent input: a true peak of minus infinity",
         QStringLiteral("t: 0.1 I: -70.0 LUFS FTPK: -inf dBFS  TPK: -inf dBFS\nI: -70.0 LUFS\n  True peak:\n    Peak:       -inf dBFS\n"),
         -70.0, -std::numeric_limits<double>::infinity(), ""},
        {"no true peak at all", QStringLiteral("I: -20.0 LUFS\n  True peak:\n    Peak:       n/a\n"), std::nullopt,
         std::nullopt, "Could not parse True Peak from FFmpeg output"},
        {"True peak: ... dBTP when no Peak: line has a number",
         QStringLiteral("I: -10.0 LUFS\nTrue peak: -2.5 dBTP\nTrue peak:\n -1.5 dBTP\nPeak: -inf dBFS\n"), -10.0, -1.5, ""},
        {"mono per-frame TPK: as a fallback",
         QStringLiteral("I: -10.0 LUFS TPK: -3.5 dBFS\nI: -11.0 LUFS TPK: -2.5 dBFS\n"), -11.0, -2.5, ""},
        {"a dBFS figure followed by 'peak' on the same line",
         QStringLiteral("I: -10.0 LUFS\n-4.5 dBFS sample peak\n-6.5 dBFS\npeak\n"), -10.0, -4.5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MeasurementOutcome outcome = parse_ebur128_log(c.log);
        if (c.lufs) {
            ASSERT_TRUE(outcome.measurement.has_value()) << outcome.error.toStdString();
            EXPECT_DOUBLE_EQ(outcome.measurement->integrated_lufs, *c.lufs);
            // Compared exactly, which also works for the minus infinity of silent input.
            EXPECT_EQ(outcome.measurement->true_peak_db, *c.peak);
        } else {
            EXPECT_FALSE(outcome.measurement.has_value());
            EXPECT_EQ(outcome.error, QString::fromLatin1(c.error));
        }
    }
}

TEST(FfmpegAvailability, RealFfmpegOnTheSearchPath)
{
    QTemporaryDir empty;
    // An empty program folder leaves the search path as the only place to find FFmpeg, so this
    // test needs a real one installed there.
    ScopedProgramDirectory program_dir(empty.path());
    const auto [available, message] = check_ffmpeg_availability();
    EXPECT_TRUE(available) << message.toStdString();
    EXPECT_EQ(message, QStringLiteral("FFmpeg with ebur128 filter is available (system PATH)"));
}

TEST(FfmpegAvailability, FailureMessages)
{
    QTemporaryDir dir;
    ScopedProgramDirectory program_dir(dir.path());
    // The scripts fail one step later each time: at -version, at -filters, then with a filter list
    // that lacks ebur128. The sleeping script is started with exec, so the process that is timed
    // out is the sleep itself and no shell stands between.
    const struct {
        const char* script;  // nullptr: no FFmpeg anywhere
        int timeout;
        const char* message;
    } cases[] = {
        {nullptr, 5, "FFmpeg not installed"},
        {"exit 1", 5, "FFmpeg command not found"},
        {"[ \"$1\" = -version ] && exit 0\nexit 1", 5, "Cannot check FFmpeg filters"},
        {"[ \"$1\" = -filters ] && echo ' ... volume A->A Change volume.'\nexit 0", 5,
         "ebur128 filter not available in FFmpeg"},
        {"exec sleep 20", 1, "FFmpeg check timeout"},
        {"[ \"$1\" = -filters ] && echo ' ... ebur128 A->N EBU R128 scanner.'\nexit 0", 5,
         "FFmpeg with ebur128 filter is available (local (same directory))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The folder is shared by the rows, so the script of the row before is removed first.
        QFile::remove(dir.filePath(QStringLiteral("ffmpeg")));
        // Without a script the search path must not offer a real FFmpeg either, so it is pointed
        // at the same folder. Declared inside the loop, the change ends with its row, and the
        // later scripts find commands such as sleep again.
        std::optional<ScopedEnvironmentVariable> no_path;
        if (c.script)
            write_script(dir.path(), QStringLiteral("ffmpeg"), QString::fromLatin1(c.script));
        else
            no_path.emplace("PATH", dir.path());
        const auto [available, message] = check_ffmpeg_availability(c.timeout);
        EXPECT_EQ(message, QString::fromLatin1(c.message));
        // Only the message of success begins with these words; the timeout message begins with
        // FFmpeg as well, but goes on differently.
        EXPECT_EQ(available, message.startsWith(QLatin1String("FFmpeg with")));
    }
}

class Measurement : public ::testing::Test {
protected:
    // Measurement temp files go to this folder, so the test can see they are gone.
    QTemporaryDir temp_root;
    // Stays empty unless a test writes a script here, and then the real FFmpeg from the search
    // path is used.
    QTemporaryDir program_root;
    // Optional, as they can only be set once the folders above exist. Being declared after them,
    // they are destroyed before the folders they point to.
    std::optional<ScopedEnvironmentVariable> tmpdir;
    std::optional<ScopedProgramDirectory> program_dir;

    void SetUp() override
    {
        tmpdir.emplace("TMPDIR", temp_root.path());
        program_dir.emplace(program_root.path());
    }

    // Looks at files directly in the temporary folder, hidden ones included. Subfolders are not
    // counted, so a test may keep a QTemporaryDir of its own there.
    void expect_no_temporary_files() const
    {
        EXPECT_TRUE(QDir(temp_root.path()).entryList(QDir::Files | QDir::Hidden).isEmpty())
            << QDir(temp_root.path()).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' ')).toStdString();
    }
};

TEST_F(Measurement, SineAtMinus23DbfsMeasuresMinus23Lufs)
{
    // A 1 kHz sine of crest -23 dBFS in both channels reads -23.0 LUFS.
    const auto samples = sine_samples({.frequency = 1000, .peak_dbfs = -23.0, .seconds = 5, .sample_rate = 48000});
    const auto outcome = calculate_lufs_and_true_peak_ffmpeg(SampleBlock{std::span<const float>(samples), 2}, 48000);
    ASSERT_TRUE(outcome.measurement) << outcome.error.toStdString();
    // A sine's power lies 3.01 dB under its crest, at about -26 dB here. Two equal channels add up
    // to twice that power, which brings the reading back to -23.
    EXPECT_NEAR(outcome.measurement->integrated_lufs, -23.0, 0.1);
    EXPECT_NEAR(outcome.measurement->true_peak_db, -23.0, 0.2);
    expect_no_temporary_files();
}

TEST_F(Measurement, TruePeakFollowsTheCrestNotTheSamples)
{
    // fs/4 with a 45 degree phase: every sample is 3 dB below the crest.
    // Faded in and out, as a hard onset rings in any oversampling meter.
    const double crest_db = -6.0;
    const auto samples = sine_samples({.frequency = 12000, .peak_dbfs = crest_db, .phase_deg = 45, .seconds = 3,
                                       .sample_rate = 48000, .fade_seconds = 0.1});
    float sample_peak = 0;
    for (float s : samples)
        sample_peak = std::max(sample_peak, std::fabs(s));
    // Makes sure the signal is what the test needs: at 45 degrees each sample is 0.707 of the
    // crest, so the highest reads about -9.01 dBFS. A meter that looked only at samples would then
    // miss the window below by far.
    ASSERT_NEAR(20 * std::log10(sample_peak), crest_db - 3.01, 0.01);

    const auto outcome = calculate_lufs_and_true_peak_ffmpeg(SampleBlock{std::span<const float>(samples), 2}, 48000);
    ASSERT_TRUE(outcome.measurement) << outcome.error.toStdString();
    // The window is -6.4 to -5.8 dB, around the crest and clear of the sample peak.
    EXPECT_LE(outcome.measurement->true_peak_db, crest_db + 0.2);
    EXPECT_GE(outcome.measurement->true_peak_db, crest_db - 0.4);
}

TEST_F(Measurement, IntegerAndDoubleBlocksAreMeasuredLikeFloat)
{
    // One channel, unlike the tests above, so the same samples serve for the sample formats and
    // for the two ways of counting mono.
    const auto floats = sine_samples({.peak_dbfs = -12.0, .seconds = 2, .sample_rate = 44100, .channels = 1});
    std::vector<double> doubles(floats.begin(), floats.end());
    std::vector<std::int16_t> shorts;
    for (float f : floats)
        shorts.push_back(static_cast<std::int16_t>(std::lround(f * 32767.0f)));

    const auto from_double = calculate_lufs_and_true_peak_ffmpeg(SampleBlock{std::span<const double>(doubles), 1}, 44100);
    const auto from_short = calculate_lufs_and_true_peak_ffmpeg(SampleBlock{std::span<const std::int16_t>(shorts), 1}, 44100);
    ASSERT_TRUE(from_double.measurement) << from_double.error.toStdString();
    ASSERT_TRUE(from_short.measurement) << from_short.error.toStdString();
    // Mono as it plays on two speakers: a -12 dBFS crest is -12 LUFS; as
    // one channel, -15 LUFS (one channel of power instead of two).
    EXPECT_NEAR(from_double.measurement->integrated_lufs, -12.0, 0.1);
    // The two blocks differ only in the rounding to 16 bits and the scale of 32767, which the
    // tolerance covers.
    EXPECT_NEAR(from_short.measurement->integrated_lufs, from_double.measurement->integrated_lufs, 0.05);
    // The last argument turns off counting mono as two speakers. It changes the loudness by 3.01
    // dB but must leave the true peak alone, since a second equal channel adds power and no higher
    // peak.
    const auto as_one = calculate_lufs_and_true_peak_ffmpeg(SampleBlock{std::span<const double>(doubles), 1}, 44100,
                                                            DEFAULT_TRUE_PEAK_TIMEOUT, {}, false);
    ASSERT_TRUE(as_one.measurement) << as_one.error.toStdString();
    EXPECT_NEAR(as_one.measurement->integrated_lufs, -15.0, 0.1);
    EXPECT_EQ(as_one.measurement->true_peak_db, from_double.measurement->true_peak_db);
    expect_no_temporary_files();
}

// Where the meter's reading is one of its limits, the measurement says so:
// silence, a short sting and hiss read the gate's floor, a float signal far
// beyond full scale the top of the range; a tone reads a loudness to the
// thousandth.
TEST_F(Measurement, TellsTheMetersLimitsFromALoudness)
{
    const int rate = 48000;
    // Two seconds of two channels: 48000 * 2 * 2 = 192000 zero samples.
    const std::vector<float> silence(static_cast<size_t>(rate) * 2 * 2, 0.0f);
    // At 0.3 s it is shorter than the 0.4 s block over which the meter gates, so no block is ever
    // complete, however loud the sting is.
    const auto sting = sine_samples({.peak_dbfs = -6, .seconds = 0.3, .sample_rate = rate});
    // Long enough for full blocks, but some 10 dB under the absolute gate of -70 LUFS even with
    // the meter's boost at high frequencies.
    auto hiss = sine_samples({.frequency = 5000, .peak_dbfs = -85, .seconds = 2, .sample_rate = rate});
    const auto beyond = sine_samples({.peak_dbfs = 25, .seconds = 2, .sample_rate = rate});
    // The crest is set off the tenths on purpose, so that a reading rounded to one decimal can be
    // told from a finer one.
    const auto tone = sine_samples({.frequency = 997, .peak_dbfs = -20.04, .seconds = 2, .sample_rate = rate});
    const struct {
        const char* name;
        // A reference, not a copy: the vectors above must outlive the table.
        const std::vector<float>& samples;
        MeterLimit limit;
    } cases[] = {
        {"silence", silence, MeterLimit::Floor}, {"sting", sting, MeterLimit::Floor}, {"hiss", hiss, MeterLimit::Floor},
        {"beyond full scale", beyond, MeterLimit::Top}, {"tone", tone, MeterLimit::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = calculate_lufs_and_true_peak_ffmpeg(SampleBlock{std::span<const float>(c.samples), 2}, rate);
        ASSERT_TRUE(outcome.measurement) << outcome.error.toStdString();
        EXPECT_EQ(outcome.measurement->loudness_limit, c.limit);
    }
    const auto silent = calculate_lufs_and_true_peak_ffmpeg(SampleBlock{std::span<const float>(silence), 2}, rate);
    // Silence is still a successful measurement, with no peak at all rather than an error.
    EXPECT_EQ(silent.measurement->true_peak_db, -std::numeric_limits<double>::infinity());
    const auto measured = calculate_lufs_and_true_peak_ffmpeg(SampleBlock{std::span<const float>(tone), 2}, rate);
    EXPECT_NEAR(measured.measurement->integrated_lufs, -20.04, 0.02);
    // A loudness of -20.0 times ten is a whole number and would fail here; one near -20.04 gives
    // about -200.4 and passes.
    EXPECT_NE(std::round(measured.measurement->integrated_lufs * 10.0), measured.measurement->integrated_lufs * 10.0);
    expect_no_temporary_files();
}

// A child that ends early, hangs with the pipe full, or is killed gives the
// measurement's failure, and leaves no file and no child behind.
TEST_F(Measurement, FailingHangingAndKilledFfmpegRuns)
{
    const auto samples = sine_samples({.seconds = 5});  // more than the pipe holds
    const SampleBlock block{std::span<const float>(samples), 2};
    // The first script exits without reading its input, and its I: line must end up in the error
    // text, not be taken as a result. The second never reads, so the writer is stuck once the pipe
    // is full and only the time limit ends it. The third takes 1000 bytes and then dies from a
    // signal, which is reported differently from an exit status.
    const struct {
        const char* script;
        int timeout;
        const char* error;
    } cases[] = {
        {"echo 'I: -5.0 LUFS' >&2\nexit 1", 30, "LUFS and True Peak calculation failed: FFmpeg failed with exit status 1: I: -5.0 LUFS"},
        {"exec sleep 20", 1, "FFmpeg execution timeout"},
        {"head -c 1000 >/dev/null\nkill -9 $$", 30, "LUFS and True Peak calculation failed: FFmpeg was killed or crashed"},
    };
    for (const auto& c : cases) {
        write_script(program_root.path(), QStringLiteral("ffmpeg"), QString::fromLatin1(c.script));
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(calculate_lufs_and_true_peak_ffmpeg(block, 48000, c.timeout).error, QString::fromLatin1(c.error))
            << c.script;
        // Two of the rows allow 30 seconds and one script sleeps for 20, so this holds only if an
        // early end is noticed when it happens and a timed-out child is not waited for.
        EXPECT_LT(clock.elapsed(), 10000) << c.script;
    }

    // The fake FFmpeg is handed the signal as a WAV stream on its standard
    // input, and the filter that prints each channel's true peak besides the
    // summary, for the last second's frames only.
    write_script(program_root.path(), QStringLiteral("ffmpeg"),
                 QStringLiteral("[ \"$1 $2 $3 $4\" = '-f wav -i pipe:0' ] && [ \"$5 $6 $7 $8 $9\" = '-af "
                                "ebur128=peak=true:metadata=1:framelog=verbose,aselect=gte(t\\,4.000),"
                                "ametadata=mode=print:key=lavfi.r128.I,"
                                "ametadata=mode=print:key=lavfi.r128.true_peaks_ch0,"
                                "ametadata=mode=print:key=lavfi.r128.true_peaks_ch1 -f null -' ] || exit 9\n"
                                "[ \"$(head -c 4)\" = RIFF ] || exit 8\n"
                                "[ \"$(wc -c)\" = %1 ] || exit 7\n"
                                "printf 'lavfi.r128.I=-9.537\\nlavfi.r128.true_peaks_ch0=0.841\\nlavfi.r128.true_peaks_ch1=0.843\\n' >&2\n"
                                "printf 'I: -9.5 LUFS\\n    Peak: -1.5 dBFS\\n' >&2")
                     .arg([&] {
                         // Works out how many bytes the script's wc must count: the header and the
                         // float samples, less the 4 bytes that head has already taken to check
                         // for RIFF. The samples alone are 240000 frames * 2 channels * 4 bytes =
                         // 1920000 bytes.
                         QString error;
                         const std::int64_t frames = static_cast<std::int64_t>(samples.size() / 2);
                         return wav_stream_header(48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, frames, &error).size()
                                + qsizetype(samples.size() * sizeof(float)) - 4;
                     }()));
    // The script exits with 9 for wrong arguments, 8 for a wrong start of the stream and 7 for a
    // wrong length, so the status in the error text tells which check did not hold.
    const auto outcome = calculate_lufs_and_true_peak_ffmpeg(block, 48000);
    ASSERT_TRUE(outcome.measurement) << outcome.error.toStdString();
    EXPECT_DOUBLE_EQ(outcome.measurement->integrated_lufs, -9.537);  // the metadata's, not the summary's -9.5
    EXPECT_DOUBLE_EQ(outcome.measurement->true_peak_db, -1.5);
    // The bound comes from the higher channel's linear figure, 0.843, raised by half its last
    // digit to 0.8435. That is about -1.478 dB, just over the -1.5 the summary prints.
    EXPECT_NEAR(*outcome.measurement->true_peak_bound_db, 20 * std::log10(0.8435), 1e-12);
    expect_no_temporary_files();
}

// The time limit is FFmpeg's: a signal produced slowly (a slow disk, a busy
// machine) is no hang as long as FFmpeg takes what it is given.
TEST_F(Measurement, ASlowlyProducedSignalIsNoTimeout)
{
    const auto samples = sine_samples({.peak_dbfs = -12.0, .seconds = 3, .sample_rate = 48000});
    const std::int64_t frames = static_cast<std::int64_t>(samples.size() / 2);
    // The number of frames is given before any sample is produced, so it has to match what the
    // callback writes in total.
    const MeasuredSignal signal{2, 48000, true, frames, {}};
    const auto outcome = measure_blocks(
        signal,
        [&](const BlockWriter& write) {
            // One second of stereo, 96000 samples, which is an even number and so keeps the
            // channels of a frame together.
            const size_t third = samples.size() / 3;
            for (size_t at = 0; at < samples.size(); at += third) {
                // Three pauses of 1.3 s make 3.9 s, well over the limit of 2 s passed below, while
                // each pause alone stays under it. A limit on the total time would fail this test.
                QThread::msleep(1300);
                const size_t count = std::min(third, samples.size() - at);
                // An error from the writer ends the production and is handed back as the
                // callback's result; an empty string means that all went well.
                if (QString error = write(SampleBlock{std::span<const float>(samples.data() + at, count), 2});
                    !error.isEmpty())
                    return error;
            }
            return QString();
        },
        2);
    ASSERT_TRUE(outcome.measurement) << outcome.error.toStdString();
    EXPECT_NEAR(outcome.measurement->integrated_lufs, -12.0, 0.2);
}

// The stream gives FFmpeg's figures for the same samples in a WAV file, to
// the last printed digit: float and 16-bit, stereo, and six channels whose
// speakers the stream names.
// The stream, the file as it is and the quick measurement of it give the
// figures FFmpeg prints for the file's last frame, though they have it print
// only the last second's frames, and a length longer than the file (FFmpeg
// decodes less than it claims) is measured again in full.
TEST_F(Measurement, TheStreamMeasuresLikeTheSamplesInAFile)
{
    const auto stereo = sine_samples({.frequency = 997, .peak_dbfs = -7.3, .seconds = 3, .sample_rate = 44100});
    std::vector<std::int16_t> shorts;
    for (float f : stereo)
        shorts.push_back(static_cast<std::int16_t>(std::lround(f * 32767.0f)));
    const auto six = sine_samples({.frequency = 440, .peak_dbfs = -9, .seconds = 2.5, .sample_rate = 48000, .channels = 6});
    // Names the speaker of each of the six channels, in the order in which they are interleaved.
    const std::vector<int> surround{SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                                    SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    // A row with a map uses the extensible WAV format, which can name the speakers; the rows with
    // an empty map are plain WAV. The checks below rely on this to tell the two kinds apart.
    const struct {
        const char* name;
        SampleBlock block;
        int rate;
        int format;
        std::vector<int> map;
    } cases[] = {
        {"float stereo", {std::span<const float>(stereo), 2}, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}},
        {"16-bit stereo", {std::span<const std::int16_t>(shorts), 2}, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}},
        {"5.1 named", {std::span<const float>(six), 6}, 48000, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, surround},
    };
    // Made after TMPDIR was redirected, so it lies inside the watched folder, but as a subfolder
    // it does not count as a leftover.
    QTemporaryDir files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = files.filePath(QString::fromLatin1(c.name) + QStringLiteral(".wav"));
        QString error;
        auto writer = SoundFileWriter::create(path, c.rate, c.block.channels, c.format, PeakChunk::Omit, &error, c.map);
        ASSERT_TRUE(writer) << error.toStdString();
        ASSERT_EQ(writer->write(c.block), QString());
        // Closed here and not at the end of the scope, because FFmpeg reads the file next and
        // needs it complete.
        ASSERT_EQ(writer->close(), QString());
        // The reference run has no aselect, so the figures of all frames are printed and the last
        // of each is the one for the whole file. Each key needs an ametadata of its own.
        QString filter = QStringLiteral("ebur128=peak=true:metadata=1:framelog=verbose,ametadata=mode=print:key=lavfi.r128.I");
        for (int channel = 0; channel < c.block.channels; ++channel)
            filter += QStringLiteral(",ametadata=mode=print:key=lavfi.r128.true_peaks_ch%1").arg(channel);
        const ProcessResult run = run_ffmpeg({QStringLiteral("-i"), path, QStringLiteral("-af"), filter,
                                              QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")},
                                             60);
        // The file's figures, read here from FFmpeg's own lines: the last
        // integrated loudness and per-channel true peaks it hands on, and
        // the summary's true peak.
        const QString log = decode_output(run.standard_error);
        // Searches from the end of the log, with the equals sign as part of the search so that a
        // key cannot match a longer one. From a last line lavfi.r128.I=-9.537 it returns -9.537.
        auto last_value = [&log](const QString& key) {
            const qsizetype at = log.lastIndexOf(key + QLatin1Char('='));
            EXPECT_GE(at, 0) << key.toStdString();
            return log.mid(at + key.size() + 1).section(QLatin1Char('\n'), 0, 0).trimmed().toDouble();
        };
        // The channel figures are linear amplitudes, not decibels, so zero is the right start for
        // the maximum.
        double highest_channel = 0.0;
        for (int channel = 0; channel < c.block.channels; ++channel)
            highest_channel = std::max(highest_channel, last_value(QStringLiteral("lavfi.r128.true_peaks_ch%1").arg(channel)));
        // Takes the text after the last Peak: up to dBFS. The heading True peak: is not matched,
        // as the search heeds case.
        const QString summary_peak = log.section(QStringLiteral("Peak:"), -1).section(QStringLiteral("dBFS"), 0, 0).trimmed();

        const MeasurementOutcome streamed = calculate_lufs_and_true_peak_ffmpeg(c.block, c.rate, 60, c.map);
        ASSERT_TRUE(streamed.measurement) << streamed.error.toStdString();
        EXPECT_EQ(streamed.measurement->integrated_lufs, last_value(QStringLiteral("lavfi.r128.I")));
        EXPECT_EQ(streamed.measurement->true_peak_db, summary_peak.toDouble());
        // The highest channel's printed figure rounded up by half its last digit.
        EXPECT_DOUBLE_EQ(*streamed.measurement->true_peak_bound_db, 20.0 * std::log10(highest_channel + 0.0005));

        const SoundFileInfoResult examined = read_sound_file_info(path);
        ASSERT_TRUE(examined.info);
        // A plain WAV is measured as it is; an extensible one from a float copy.
        const std::optional<MeasurementOutcome> as_is = measure_wav_file_as_is(path, *examined.info, 60, true);
        // No outcome at all means that the file cannot be measured as it is, which is different
        // from an outcome that carries an error.
        ASSERT_EQ(as_is.has_value(), c.map.empty());
        if (as_is) {
            ASSERT_TRUE(as_is->measurement) << as_is->error.toStdString();
            EXPECT_EQ(as_is->measurement->integrated_lufs, last_value(QStringLiteral("lavfi.r128.I")));
            EXPECT_DOUBLE_EQ(*as_is->measurement->true_peak_bound_db, *streamed.measurement->true_peak_bound_db);
        }
        const double seconds = static_cast<double>(examined.info->frames) / c.rate;
        // The second length claims 10 s more than the file has. For the 3 s file the last second
        // would begin at 12 s, where there are no frames to print, so the right figure can only
        // come from measuring again.
        for (const double length : {seconds, seconds + 10.0}) {
            const MeasurementOutcome quick = measure_loudness_and_sample_peak(path, c.block.channels, 60, true, length);
            ASSERT_TRUE(quick.measurement) << quick.error.toStdString();
            EXPECT_EQ(quick.measurement->integrated_lufs, last_value(QStringLiteral("lavfi.r128.I"))) << length;
        }
    }
    expect_no_temporary_files();
}
