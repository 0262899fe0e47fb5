/*
 * Checks how settings reach a run and how they are written back. Most tests put YAML files into a
 * temporary program folder, resolve the settings through `resolved` and compare both the values
 * and the notes that report what was loaded or refused; one test goes on to real engine objects,
 * whose FFmpeg is a script that stalls. The later tests work on text alone: they format a
 * PanelSettings, parse it and read it back. The program folder is process-wide state held by
 * scoped guards, so a guard has to be in place before anything is resolved.
 */
#include "settings/panel_settings.h"

#include "base/output_sink.h"
#include "base/program_location.h"
#include "engine/tonvale.h"
#include "engine/worker_count.h"
#include "support/audio_fixtures.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif
#include <ostream>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

#ifdef Q_OS_WIN
// Written files are compared with the platform's line end, while the YAML texts fed to the reader
// use a plain \n everywhere.
const QString line_end = QStringLiteral("\r\n");
#else
const QString line_end = QStringLiteral("\n");
#endif

// Every engine field a settings file can set, compared in one go.
struct EngineValues {
    // A default-constructed EngineValues means that neither a file nor a caller set anything. The
    // order of the members matters: values_of and the case with every key fill them by position.
    double target_tp_db = DEFAULT_TARGET_TP;
    int max_iterations = DEFAULT_MAX_ITERATIONS;
    double tp_convergence_margin = DEFAULT_TP_CONVERGENCE;
    long long min_valid_file_size = MIN_VALID_FILE_SIZE;
    int ambiguous_width = DEFAULT_AMBIGUOUS_WIDTH;
    double silence_threshold = DEFAULT_SILENCE_THRESHOLD;
    double silence_min_duration = DEFAULT_SILENCE_MIN_DURATION;
    double head_keep = DEFAULT_HEAD_KEEP;
    double tail_keep = DEFAULT_TAIL_KEEP;
    double frame_length = DEFAULT_SILENCE_FRAME_LENGTH;
    double hop_overlap = DEFAULT_SILENCE_HOP_OVERLAP;
    int check_timeout = DEFAULT_FFMPEG_CHECK_TIMEOUT;
    int true_peak_timeout = DEFAULT_TRUE_PEAK_TIMEOUT;
    int alac_timeout = DEFAULT_ALAC_TIMEOUT;
    // Unlike the constants above, this default depends on the processors of the machine that runs
    // the test.
    int max_workers = default_worker_count(QThread::idealThreadCount());

    // Compares each member, so a field added later is covered without a change here. Doubles are
    // compared exactly, which holds because a value read from the file and the literal expected
    // come from the same decimal text.
    bool operator==(const EngineValues&) const = default;
};

// GoogleTest finds this by its name and argument type and prints the values in a failure; without
// it a mismatch would show as raw bytes.
void PrintTo(const EngineValues& v, std::ostream* os)
{
    *os << "{tp " << v.target_tp_db << ", iter " << v.max_iterations << ", margin " << v.tp_convergence_margin
        << ", size " << v.min_valid_file_size << ", width " << v.ambiguous_width << ", threshold "
        << v.silence_threshold << ", min " << v.silence_min_duration << ", head " << v.head_keep << ", tail "
        << v.tail_keep << ", frame " << v.frame_length << ", hop " << v.hop_overlap << ", timeouts "
        << v.check_timeout << "/" << v.true_peak_timeout << "/" << v.alac_timeout << ", workers " << v.max_workers
        << "}";
}

EngineValues values_of(const RunSettings& s)
{
    // Filled by position, so this list must follow the member order of EngineValues. Two doubles
    // swapped would still compile and would compare the wrong fields.
    return {s.target_tp_db,         s.max_iterations,      s.tp_convergence_margin,
            s.min_valid_file_size,  s.ambiguous_width,     s.silence_threshold_db,
            s.silence_min_duration, s.head_keep,           s.tail_keep,
            s.silence_frame_length, s.silence_hop_overlap, s.ffmpeg_check_timeout,
            s.true_peak_timeout,    s.alac_timeout,        s.max_workers};
}

// The settings an engine with these arguments runs by, resolved without an
// engine (and so without FFmpeg); `notes` gets the lines the engine would
// print of them.
RunSettings resolved(const TonvaleOptions& options, QString& notes)
{
    // The search for a file uses the program folder in effect at this call, so the caller's
    // ScopedProgramDirectory must already exist.
    const ResolvedSettings settings = resolve_settings(settings_sources(options));
    // Tests pass the same string to several calls; clearing it leaves only the notes of the latest
    // one.
    notes.clear();
    for (const QString& note : settings.notes)
        notes += note + QLatin1Char('\n');
    return settings.settings;
}

// `expected` with "{error}" standing for any text on one line.
bool output_matches(const QString& output, const QString& expected)
{
    // The pieces around the placeholder are escaped before they are joined, so dots and brackets
    // in a message match literally while the joining pattern stays a pattern. Text without a
    // placeholder gives a single piece and is compared whole.
    QStringList parts = expected.split(QStringLiteral("{error}"));
    for (QString& part : parts)
        part = QRegularExpression::escape(part);
    // Anchored at both ends, so an extra note before or after the expected ones fails. The pattern
    // for "{error}" needs at least one character and cannot run over a line end.
    return QRegularExpression(QRegularExpression::anchoredPattern(parts.join(QStringLiteral("[^\n]+"))))
        .match(output)
        .hasMatch();
}

// A real engine (FFmpeg from the search path) whose program folder is a
// fresh temporary folder for the settings files.
class SettingsFileEngine : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the sink and the program folder guard are undone
    // before this folder is deleted.
    QTemporaryDir program_root;
    // Optional because the guard can be built only in SetUp, once the temporary folder is known to
    // be valid.
    std::optional<ScopedProgramDirectory> program_dir;
    // Kept here as well as handed to the sink guard, so a test can read what the engine printed.
    std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
    std::optional<ScopedOutputSink> sink;

    void SetUp() override
    {
        ASSERT_TRUE(program_root.isValid());
        program_dir.emplace(program_root.path());
        sink.emplace(capture);
    }

    QString write(const QString& name, const QByteArray& text)
    {
        const QString path = program_root.filePath(name);
        // Creates the folders in between, so a name such as "conf/custom.yaml" works.
        QDir().mkpath(QFileInfo(path).absolutePath());
        // An ASSERT cannot be used in a function that returns a value, hence EXPECT; a failed
        // write still fails the test.
        EXPECT_TRUE(write_bytes(path, text)) << path.toStdString();
        return path;
    }
};

}  // namespace

TEST_F(SettingsFileEngine, AppliesTheDocumentOrReportsWhyNot)
{
    // How much a bad value takes with it depends on the section. A bad max_iterations also drops
    // the target_tp_db before it, so the defaults are expected, while a true_peak_timeout of 0
    // leaves the check_timeout of 20 before it in force.
    const struct {
        const char* name;
        QByteArray text;
        TonvaleOptions options;
        // Edits the expected values from defaults and caller's options into what the file should
        // make of them; nullptr means that the file changes nothing.
        std::function<void(EngineValues&)> change;
        QString output;  // "{error}": any text
    } cases[] = {
        {"every key, unknown ones ignored",
         "# hand-written\n"
         "version: \"3.0\"\n"
         "processing:\n"
         "  target_tp_db: -1.5\n"
         "  max_iterations: 4\n"
         "  max_workers: 99   # the window's key; the engine never reads it\n"
         "  tp_convergence_margin: 0.02\n"
         "file_handling: {min_valid_file_size: 5000, ambiguous_width: 2}\n"
         "silence_trimming:\n"
         "  threshold_db: -60.5\n"
         "  min_silence_duration: 0.08\n"
         "  head_keep_duration: 0.4\n"
         "  tail_keep_duration: 2.5\n"
         "  frame_length: 0.05\n"
         "  hop_overlap: 0.25\n"
         "ffmpeg:\n"
         "  check_timeout: 15\n"
         "  true_peak_timeout: 45\n"
         "  alac_conversion_timeout: 200\n"
         "parallel_processing:\n"
         "  max_workers: 64\n"
         "colours: {background: blue}\n"
         "presets:\n"
         "  live: {silence_trimming: {threshold_db: -70}}\n",
         {},
         [](EngineValues& v) {
             // In member order. The last value is the 64 of parallel_processing, not the 99 under
             // processing, and the threshold is the section's -60.5, not the preset's -70, since
             // no preset was asked for.
             v = {-1.5, 4, 0.02, 5000, 2, -60.5, 0.08, 0.4, 2.5, 0.05, 0.25, 15, 45, 200, 64};
         },
         "Config loaded: Einstellungen_ü.yaml\n"},
        {"empty file", "", {}, nullptr,
         "Config file loading error: the file holds no settings - using defaults\n"},
        {"empty silence_trimming section: what came before stays",
         "processing:\n  target_tp_db: -1.0\nfile_handling:\n  ambiguous_width: 2\n"
         "silence_trimming:\nffmpeg:\n  true_peak_timeout: 99\n",
         {},
         [](EngineValues& v) {
             // The two sections before the empty one stay applied, while the true_peak_timeout of
             // 99 after it does not take effect and its default is expected.
             v.target_tp_db = -1.0;
             v.ambiguous_width = 2;
         },
         "Config file loading error: section 'silence_trimming' is empty - using defaults\n"},
        {"invalid YAML", "processing:\n  target_tp_db: [-1.0\n", {}, nullptr,
         "Config file YAML error: {error} - using defaults\n"},
        {"a top level that is a list", "- processing\n- ffmpeg\n", {}, nullptr,
         "Config file loading error: the file does not hold a mapping of sections - using defaults\n"},
        {"not UTF-8", "processing:\n  target_tp_db: -1.0  # \xff\n", {}, nullptr,
         "Config file loading error: the file is not UTF-8 text - using defaults\n"},
        {"preset over the section values, printed even when not verbose",
         "silence_trimming: {threshold_db: -45, head_keep_duration: 0.5, tail_keep_duration: 2.0}\n"
         "presets:\n"
         "  live:\n"
         "    description: Concert recordings\n"
         "    silence_trimming: {threshold_db: -60, tail_keep_duration: 3.0}\n",
         {.preset = QStringLiteral("live"), .verbose = false},
         [](EngineValues& v) {
             // The preset replaces only the keys it names: the threshold goes from -45 to -60 and
             // the tail from 2.0 to 3.0, while the head stays at the section's 0.5.
             v.silence_threshold = -60;
             v.head_keep = 0.5;
             v.tail_keep = 3.0;
         },
         "Applying preset: live - Concert recordings\n"},
        {"preset without description or trimming",
         "silence_trimming: {threshold_db: -45}\npresets:\n  bare:\n    silence_trimming:\n",
         {.preset = QStringLiteral("bare")}, [](EngineValues& v) { v.silence_threshold = -45; },
         "Applying preset: bare - \nConfig loaded: Einstellungen_ü.yaml\n"},
        {"preset the file lacks",
         "silence_trimming: {threshold_db: -45}\npresets:\n  live: {silence_trimming: {threshold_db: -60}}\n",
         {.preset = QStringLiteral("studio")}, [](EngineValues& v) { v.silence_threshold = -45; },
         "Config loaded: Einstellungen_ü.yaml\n"},
        {"the file beats the caller; an absent key keeps the caller's value",
         "processing:\n  target_tp_db: -1.0\n", {.target_tp_db = -0.5, .max_iterations = 7},
         [](EngineValues& v) {
             // The caller's -0.5 gives way to the file's -1.0. The file has no max_iterations, so
             // the caller's 7 stands rather than the default.
             v.target_tp_db = -1.0;
             v.max_iterations = 7;
         },
         "Config loaded: Einstellungen_ü.yaml\n"},
        {"a text where a number belongs: nothing of the section is taken",
         "processing:\n  target_tp_db: -1.0\n  max_iterations: ten\nffmpeg:\n  check_timeout: 20\n", {}, nullptr,
         "Config file loading error: processing: max_iterations: \"ten\" is not an integer - using defaults\n"},
        // A ceiling above full scale clips, one far below it is near silence,
        // and a margin of zero never converges.
        {"a ceiling above 0 dBTP", "processing:\n  target_tp_db: 20\n  max_iterations: 3\n", {}, nullptr,
         "Config file loading error: processing: target_tp_db must be -20 to 0, not 20 - using defaults\n"},
        {"a ceiling below -20 dBTP", "processing:\n  target_tp_db: -200\n", {}, nullptr,
         "Config file loading error: processing: target_tp_db must be -20 to 0, not -200 - using defaults\n"},
        {"a margin of zero", "processing:\n  target_tp_db: -1\n  tp_convergence_margin: 0\n", {}, nullptr,
         "Config file loading error: processing: tp_convergence_margin must be more than 0, not 0 - using defaults\n"},
        {"an iteration limit of zero", "processing:\n  max_iterations: 0\n", {}, nullptr,
         "Config file loading error: processing: max_iterations must be at least 1, not 0 - using defaults\n"},
        {"the ends of the ranges", "processing:\n  target_tp_db: 0\n  max_iterations: 1\n  tp_convergence_margin: 0.001\n",
         {},
         [](EngineValues& v) {
             // Zero is still allowed as a ceiling and 1 as an iteration limit. The margin has no
             // smallest allowed value, only the rule that it is more than 0, so a small one is
             // used.
             v.target_tp_db = 0.0;
             v.max_iterations = 1;
             v.tp_convergence_margin = 0.001;
         },
         "Config loaded: Einstellungen_ü.yaml\n"},
        {"a quoted number is a text", "processing:\n  tp_convergence_margin: \"0.02\"\n", {}, nullptr,
         "Config file loading error: processing: tp_convergence_margin: \"0.02\" is a text, not a number"
         " - using defaults\n"},
        {"a time limit of zero", "ffmpeg:\n  check_timeout: 20\n  true_peak_timeout: 0\n", {},
         [](EngineValues& v) { v.check_timeout = 20; },
         "Config file loading error: ffmpeg: true_peak_timeout must be at least 1, not 0 - using defaults\n"},
        // Trimming values the panel's sliders cannot reach: a negative head
        // to keep or a frame longer than any track trims whole tracks away.
        {"a negative head to keep", "silence_trimming:\n  head_keep_duration: -5\n", {}, nullptr,
         "Config file loading error: silence_trimming: head_keep_duration must be 0 to 5, not -5 - using defaults\n"},
        {"a frame of a billion seconds", "silence_trimming:\n  frame_length: 1e9\n", {}, nullptr,
         "Config file loading error: silence_trimming: frame_length must be 0.01 to 0.5, not {error} - using defaults\n"},
        {"a hop overlap of a whole frame", "silence_trimming:\n  hop_overlap: 1\n", {}, nullptr,
         "Config file loading error: silence_trimming: hop_overlap must be 0 to 0.9, not 1 - using defaults\n"},
        {"a preset's own out-of-range value",
         "presets:\n  live: {silence_trimming: {tail_keep_duration: 3600}}\n", {.preset = QStringLiteral("live")},
         nullptr,
         "Applying preset: live - \nConfig file loading error: presets: live: silence_trimming: tail_keep_duration"
         " must be 0 to 5, not 3600 - using defaults\n"},
        {"control characters in a value are written out",
         "processing:\n  max_iterations: \"\\a\\e[2J\"\n", {}, nullptr,
         "Config file loading error: processing: max_iterations: \"\\x07\\x1b[2J\" is a text, not an integer - using defaults\n"},
        {"control characters in a YAML error are written out", "a: \"\\\x07\"\n", {}, nullptr,
         "Config file YAML error: {error} - using defaults\n"},
        {"control characters in a preset's description are written out",
         "presets:\n  live: {description: \"\\e]0;pwned\\a\"}\n", {.preset = QStringLiteral("live")}, nullptr,
         "Applying preset: live - \\x1b]0;pwned\\x07\nConfig loaded: Einstellungen_ü.yaml\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        // Replaces the fixture's program folder for this case, so the search meets this one file.
        // Declared after the folder, it is undone before the folder is deleted.
        ScopedProgramDirectory here(folder.path());
        // The umlaut in the name must come through unchanged in the "Config loaded" note.
        ASSERT_TRUE(write_bytes(folder.filePath(QStringLiteral("Einstellungen_ü.yaml")), c.text));
        QString output;
        const RunSettings settings = resolved(c.options, output);

        // Built up in the order of precedence: the defaults, over them the caller's options, over
        // those what the case says the file changes.
        EngineValues expected;
        expected.target_tp_db = c.options.target_tp_db.value_or(DEFAULT_TARGET_TP);
        expected.max_iterations = c.options.max_iterations.value_or(DEFAULT_MAX_ITERATIONS);
        // An empty std::function throws when called, so the nullptr cases have to skip it.
        if (c.change)
            c.change(expected);
        EXPECT_EQ(values_of(settings), expected);
        EXPECT_TRUE(output_matches(output, c.output)) << output.toStdString();
        // Checks the text behind "{error}" too, which the match above accepts whatever it holds.
        // The line feed between notes is the one control character allowed; those from the file
        // must arrive written out, as \x1b for an escape.
        for (const QChar character : output)
            EXPECT_TRUE(character == QLatin1Char('\n') || character.category() != QChar::Other_Control)
                << "control character " << int(character.unicode());
    }
}

#ifndef Q_OS_WIN
// A file that would never end or never arrive is not read: the engine
// starts at once with its defaults and says why.
TEST_F(SettingsFileEngine, APipeADeviceOrAHugeFileIsNotRead)
{
    const struct {
        const char* name;
        // Makes the odd file at the given path and tells whether that worked, so a system that
        // refuses it fails at the ASSERT and not in the comparison.
        std::function<bool(const QString&)> make;
        QString reason;
    } cases[] = {
        {"a named pipe nobody writes to", [](const QString& path) { return ::mkfifo(QFile::encodeName(path), 0600) == 0; },
         "is not a regular file"},
        {"a link to an endless device", [](const QString& path) { return QFile::link(QStringLiteral("/dev/zero"), path); },
         "is not a regular file"},
        {"two mebibytes of comments",
         [](const QString& path) {
             // The text starts with a valid max_iterations of 9, so reading even the beginning of
             // the file would show in the values. The padding is 2097152 bytes, twice the limit
             // named in the message.
             return write_bytes(path, "processing:\n  max_iterations: 9\n" + QByteArray(2 * 1024 * 1024, '#'));
         },
         "is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ScopedProgramDirectory here(folder.path());
        const QString path = folder.filePath(QStringLiteral("a.yaml"));
        ASSERT_TRUE(c.make(path));

        QString output;
        // Opening a pipe for reading normally waits for a writer, and a read of /dev/zero has no
        // end, so an attempt to read either would show as a test that hangs.
        const RunSettings settings = resolved({}, output);

        EXPECT_EQ(values_of(settings), EngineValues());
        // A refused file is named with its full path, whereas a loaded one is reported by its bare
        // name.
        EXPECT_EQ(output, QStringLiteral("Config file loading error: %1 %2 - using defaults\n").arg(path, c.reason));
    }
}
#endif

TEST_F(SettingsFileEngine, LoadsTheFirstYamlFileOfTheProgramFolder)
{
    // On Windows B.YAML comes before c.yaml and is taken. Elsewhere c.yaml must win although "B"
    // has the lower code point, so there the upper-case extension must not match at all.
    const struct {
        const char* name;
        QStringList files;
        QString loaded;  // empty: none
    } cases[] = {
        {"first by full path, dot files hidden", {"tonvale.yaml", ".hidden.yaml", "a.yaml"}, "a.yaml"},
        {"nothing that matches", {".hidden.yaml", "notes.yml", "a.yaml.bak"}, ""},
        // U+FF41 comes before U+1F600, although its UTF-16 unit sorts after the surrogates.
        {"code points, not UTF-16 units", {"😀.yaml", "ａ.yaml"}, "ａ.yaml"},
#ifdef Q_OS_WIN
        {"names compare as the platform compares them", {"c.yaml", "B.YAML"}, "B.YAML"},
#else
        {"names compare as the platform compares them", {"c.yaml", "B.YAML"}, "c.yaml"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ScopedProgramDirectory here(folder.path());
        // Each file sets its own iteration limit, so the engine shows which one it took.
        for (int i = 0; i < c.files.size(); ++i)
            ASSERT_TRUE(write_bytes(folder.filePath(c.files[i]),
                                    QStringLiteral("processing:\n  max_iterations: %1\n").arg(i + 20).toUtf8()));
        QString output;
        const RunSettings settings = resolved({}, output);

        // With no matching file the defaults must stand, and the note says that nothing was found
        // instead of naming a file.
        if (c.loaded.isEmpty()) {
            EXPECT_EQ(settings.max_iterations, DEFAULT_MAX_ITERATIONS);
            EXPECT_EQ(output, QStringLiteral("No .yaml config file found - using default settings\n"));
        } else {
            // The position in the list gives the number written above: a.yaml, third in the first
            // case, holds 22. The lists are not in the expected order, so taking whichever file
            // was created first would fail.
            EXPECT_EQ(settings.max_iterations, c.files.indexOf(c.loaded) + 20);
            EXPECT_EQ(output, QStringLiteral("Config loaded: ") + c.loaded + QStringLiteral("\n"));
        }
    }

    // Without verbose, finding nothing is silent.
    QString output;
    // The guards of the loop are gone, so this searches the fixture's own program folder, which is
    // still empty. Only the notes matter here; the settings are dropped.
    resolved({.verbose = false}, output);
    EXPECT_EQ(output, QString());

    // With none beside the program, the user's own file.
    QTemporaryDir config_home;
    // Where the system follows XDG, this keeps the file written below out of the configuration of
    // whoever runs the test. It must be set before user_config_directory is asked.
    ScopedEnvironmentVariable xdg("XDG_CONFIG_HOME", config_home.path());
    ASSERT_TRUE(QDir().mkpath(user_config_directory()));
    ASSERT_TRUE(write_bytes(user_settings_file(), "processing:\n  max_iterations: 31\n"));
    QTemporaryDir empty_program;
    // The user's file is expected only when the program folder offers nothing, so that folder is
    // replaced by an empty one.
    ScopedProgramDirectory here(empty_program.path());
    EXPECT_EQ(resolved({}, output).max_iterations, 31);
    EXPECT_EQ(output, QStringLiteral("Config loaded: tonvale.yaml\n"));
}

TEST_F(SettingsFileEngine, AGivenFileIsResolvedInTheProgramFolderAndReplacesTheSearch)
{
    // A decoy: the search would pick this file. The limits 3, 5 and 6 differ so that the result
    // tells which file was read.
    write(QStringLiteral("a.yaml"), "processing:\n  max_iterations: 3\n");
    write(QStringLiteral("conf/custom.yaml"), "processing:\n  max_iterations: 5\n");
    QTemporaryDir elsewhere;
    ASSERT_TRUE(write_bytes(elsewhere.filePath(QStringLiteral("other.yaml")), "processing:\n  max_iterations: 6\n"));

    QString output;
    // The relative path is looked up from the program folder, not from the directory the test was
    // started in.
    EXPECT_EQ(resolved({.config_file = QStringLiteral("conf/custom.yaml")}, output).max_iterations, 5);
    EXPECT_EQ(output, QStringLiteral("Config loaded: custom.yaml\n"));
    // An absolute path is used as it is, outside the program folder. With verbose off the
    // successful load leaves no note.
    EXPECT_EQ(resolved({.config_file = elsewhere.filePath(QStringLiteral("other.yaml")), .verbose = false}, output)
                  .max_iterations,
              6);
    EXPECT_EQ(output, QString());

    // A named file that does not exist leads to the defaults; going on to search would give the 3
    // of a.yaml.
    RunSettings missing = resolved({.config_file = QStringLiteral("missing.yaml")}, output);
    EXPECT_EQ(missing.max_iterations, DEFAULT_MAX_ITERATIONS) << "a.yaml is not a fallback";
    // The note carries the path as resolved in the program folder, which shows where the file was
    // looked for.
    EXPECT_EQ(output, QStringLiteral("Config file not found: ") + program_root.filePath(QStringLiteral("missing.yaml"))
                          + QStringLiteral(" - using defaults\n"));

    // Through resolve_settings, verbose off silences even the note about a file that was not
    // found.
    resolved({.config_file = QStringLiteral("missing.yaml"), .verbose = false}, output);
    EXPECT_EQ(output, QString());

    // Read directly, the file is named as it was given, verbose or not.
    QStringList notes;
    // `missing` only serves as a target to hand over; the note is what is checked.
    apply_settings_file(missing, QStringLiteral("nowhere.yaml"), std::nullopt, false, notes);
    EXPECT_EQ(notes, QStringList{QStringLiteral("Config file not found: nowhere.yaml - using defaults")});
}

// Which source gives each value of a run, decided in one place: the front
// end's own values under a settings file, and the window's panel or what
// the command line names over it.
TEST_F(SettingsFileEngine, EachSourceWinsWhereItShould)
{
    // The sources are given different numbers from one another where they compete, so each result
    // shows which one won.
    write(QStringLiteral("tonvale.yaml"), "processing:\n  target_tp_db: -4.0\n  max_iterations: 3\n  loudness_tags: true\n"
                                          "silence_trimming:\n  threshold_db: -60.0\n"
                                          "parallel_processing:\n  max_workers: 1\n");
    PanelSettings panel;
    // Has more digits than the ceiling keeps: -1.256 must come out as -1.26, which the third case
    // checks.
    panel.target_tp = -1.256;
    panel.max_iter = 7;
    panel.max_workers = 2;
    panel.silence_threshold = -35.0;
    const struct {
        const char* name;
        // In these sources target_tp_db and max_iterations are the front end's own values, which
        // the file beats; the fields starting with given_ are those named on the command line,
        // which beat the file. So -1.5 wins over -4.0, which wins over -1.0.
        SettingsSources sources;
        double target_tp_db;
        int max_iterations;
        int worker_limit;
        double threshold;
        bool loudness_tags;
    } cases[] = {
        {"the file over the front end's own values",
         {.target_tp_db = -1.0, .max_iterations = 9, .max_workers = 3, .logical_processors = 8}, -4.0, 3, 3, -60.0, true},
        {"the command line's named values over the file",
         {.target_tp_db = -1.0, .max_workers = 3, .given_target_tp_db = -1.5, .given_max_iterations = 5,
          .loudness_tags = false, .logical_processors = 8},
         -1.5, 5, 3, -60.0, false},
        {"the panel over the file, every value, the ceiling to hundredths",
         {.target_tp_db = -1.0, .max_workers = 3, .panel = panel, .logical_processors = 8}, -1.26, 7, 2, -35.0, true},
        {"workers bounded by the processors", {.max_workers = 16, .logical_processors = 2}, -4.0, 3, 2, -60.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunSettings settings = resolve_settings(c.sources).settings;
        EXPECT_EQ(settings.target_tp_db, c.target_tp_db);
        EXPECT_EQ(settings.max_iterations, c.max_iterations);
        // The limit comes from the panel or the front end and is capped by the processors: 3 of 8
        // stays 3, 16 with 2 processors becomes 2. The file's count of 1 plays no part in it.
        EXPECT_EQ(settings.worker_limit, c.worker_limit);
        EXPECT_EQ(settings.silence_threshold_db, c.threshold);
        EXPECT_EQ(settings.loudness_tags, c.loudness_tags);
        // The file's general worker count is not the count a run starts from.
        EXPECT_EQ(settings.max_workers, c.sources.panel ? c.worker_limit : 1);
    }
}

// The one test of the settings that starts FFmpeg (a stand-in of it).
using SettingsFileWithFfmpeg = SettingsFileEngine;

// TEST_F takes its suite name from the alias, so a filter can pick this test apart from the others
// on the same fixture. In the script, exec lets sleep replace the shell, so ending the process
// ends the sleep and leaves no child behind.
TEST_F(SettingsFileWithFfmpeg, LoadedTimeLimitsReachTheFfmpegRuns)
{
    // An FFmpeg that passes the check but never finishes a measurement.
    write_script(program_root.path(), QStringLiteral("ffmpeg"),
                 QStringLiteral("case \"$1\" in\n"
                                "  -version) echo 'ffmpeg version test'; exit 0 ;;\n"
                                "  -filters) echo ' ... ebur128  A->N  loudness scanner'; exit 0 ;;\n"
                                "esac\n"
                                "exec sleep 60"));
    // The check gets plenty of time and the measurement one second, so only the second limit can
    // cut the script's 60 s sleep short.
    write(QStringLiteral("tonvale.yaml"), "ffmpeg:\n  check_timeout: 30\n  true_peak_timeout: 1\n");
    QTemporaryDir album;
    const QString tone = album.filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(write_sine_wav(tone, {.seconds = 1}));

    // Construction runs the FFmpeg check and takes up the settings, so the script and the file
    // have to be in place before this line.
    const Tonvale engine;
    EXPECT_FALSE(engine.analyze_files({tone}, 1).has_value());
    // The reason travels through the output sink, not the return value, which is merely empty. The
    // fixture's sink catches it.
    EXPECT_TRUE(capture->text().contains(QStringLiteral("  Error: tone.wav")
                                         + QStringLiteral(" - Analysis failed: FFmpeg execution timeout\n")))
        << capture->text().toStdString();

    // The availability check itself runs with the file's limit.
    write_script(program_root.path(), QStringLiteral("ffmpeg"), QStringLiteral("exec sleep 60"));
    // Replaces the earlier file, and the new script stalls on any argument, so the check now has
    // to hit its own limit of one second.
    write(QStringLiteral("tonvale.yaml"), "ffmpeg:\n  check_timeout: 1\n");
    try {
        Tonvale stalled;
        // Reached only if the constructor returns. An exception of another type passes the catch
        // below and fails the test too.
        ADD_FAILURE() << "the check should time out";
    } catch (const FfmpegRequirementError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "FFmpeg requirement not met: FFmpeg check timeout\nPlease install FFmpeg with ebur128 filter support.");
    }
}

TEST(SettingsFileWriter, WritesTheTwentySevenLinesWithTheDefaults)
{
    // A fixed time makes the date line predictable; its single digits show that month, day, hour,
    // minute and second are padded to two places.
    const QString text = format_settings_file(PanelSettings{}, QDateTime(QDate(2025, 3, 7), QTime(9, 5, 2)));
    // Real numbers keep a decimal point even when whole, as in -50.0, while counts and time limits
    // have none. The hop overlap and the sections file_handling and parallel_processing are not
    // written, though a settings file may hold them.
    const QStringList expected{
        "# Tonvale Configuration File",
        "# Version: 3.0",
        "# Last updated: 2025-03-07 09:05:02",
        "",
        "version: \"3.0\"",
        "description: \"Tonvale Configuration - Custom Settings\"",
        "",
        "# Core processing parameters",
        "processing:",
        "  target_tp_db: -0.5",
        "  max_iterations: 10",
        "  max_workers: 4",
        "  tp_convergence_margin: 0.01",
        "",
        "# Silence trimming configuration",
        "silence_trimming:",
        "  threshold_db: -50.0",
        "  min_silence_duration: 0.05",
        "  head_keep_duration: 0.2",
        "  tail_keep_duration: 1.0",
        "  frame_length: 0.1",
        "",
        "# FFmpeg process timeouts",
        "ffmpeg:",
        "  check_timeout: 10",
        "  true_peak_timeout: 30",
        "  alac_conversion_timeout: 120",
    };
    // join puts line ends between the lines only, so the one after the last line is added by hand.
    EXPECT_EQ(text, expected.join(line_end) + line_end);
}

TEST(SettingsFileWriter, RoundsTheExactValueThenPrintsItsShortestForm)
{
    // The places kept differ by field: one for the threshold, two for head and tail, three for the
    // margin. Zeros at the end are dropped down to a single decimal, so 1e-9 prints as 0.0 and not
    // with an exponent, and -0.004 keeps its sign as -0.0.
    const struct {
        std::function<void(PanelSettings&)> set;
        const char* line;
    } cases[] = {
        {[](PanelSettings& s) { s.silence_threshold = -47.25; }, "  threshold_db: -47.2"},  // exact tie: even digit
        {[](PanelSettings& s) { s.target_tp = -0.004; }, "  target_tp_db: -0.0"},
        {[](PanelSettings& s) { s.head_keep = 0.125; }, "  head_keep_duration: 0.12"},
        // 2.675 is stored a little below, 0.0125 a little above: no tie for either.
        {[](PanelSettings& s) { s.tail_keep = 2.675; }, "  tail_keep_duration: 2.67"},
        {[](PanelSettings& s) { s.tp_convergence = 0.0125; }, "  tp_convergence_margin: 0.013"},
        {[](PanelSettings& s) { s.min_duration = 0.1; }, "  min_silence_duration: 0.1"},
        {[](PanelSettings& s) { s.frame_length = 1e-9; }, "  frame_length: 0.0"},
    };
    for (const auto& c : cases) {
        PanelSettings settings;
        c.set(settings);
        // Split at the platform's line end, so that no carriage return stays on a line. The list
        // then compares whole lines, and "-47.2" cannot pass for "-47.25".
        const QStringList lines = format_settings_file(settings, QDateTime::currentDateTime()).split(line_end);
        EXPECT_TRUE(lines.contains(QString::fromUtf8(c.line))) << c.line;
    }
}

TEST(SettingsFileWriter, AWrittenFileReadsBackToTheSameValues)
{
    // Each value differs from its default, so a key lost on the way would show up. None has more
    // decimals than the writer keeps; otherwise rounding would break the comparison.
    const PanelSettings written{-1.25, 15, 2, 0.005, -62.5, 0.125, 0.35, 2.5, 0.25, 20, 60, 300};
    const SettingsDocument parsed =
        parse_settings_text(format_settings_file(written, QDateTime::currentDateTime()).toUtf8());
    ASSERT_EQ(parsed.error, QString());
    // Reading starts from the defaults, not from `written`, so the values can only come from the
    // parsed text.
    const PanelSettingsRead read = read_panel_settings(parsed.document, PanelSettings{});
    EXPECT_EQ(read.error, QString());
    EXPECT_EQ(read.settings, written);
}

TEST(PanelSettingsReader, AbsentKeysTakeDefaultsAndAFailureKeepsWhatWasSet)
{
    // Differs from the defaults in each field, which lets a result tell a value that was kept from
    // one that was reset.
    const PanelSettings current{-1.0, 3, 8, 0.05, -40.0, 0.2, 1.5, 3.0, 0.3, 30, 90, 240};
    // The expected result of a document that reads without error: the keys it lacks go to their
    // defaults, not to the values in `current`.
    PanelSettings only_workers;
    only_workers.max_workers = 2;
    // The result when processing was read in full and the next section failed: its absent keys are
    // at their defaults, everything after it is still as in `current`. The check_timeout of 5
    // behind the failure is therefore not taken.
    PanelSettings processing_then_current = current;
    processing_then_current.target_tp = -0.3;
    processing_then_current.max_iter = DEFAULT_MAX_ITERATIONS;
    processing_then_current.max_workers = DEFAULT_MAX_WORKERS;
    processing_then_current.tp_convergence = DEFAULT_TP_CONVERGENCE;

    const struct {
        const char* text;
        PanelSettings expected;
        QString error;
    } cases[] = {
        {"processing:\n  max_workers: 2\n", only_workers, ""},
        {"processing:\n  target_tp_db: -0.3\nsilence_trimming:\nffmpeg: {check_timeout: 5}\n",
         processing_then_current, "section 'silence_trimming' is empty"},
        {"processing: {target_tp_db: -0.3}\nsilence_trimming: []\n", processing_then_current,
         "section 'silence_trimming' is not a mapping"},
        {"processing:\n  max_iterations: 2.5\n", [&] {
             // The absent target_tp_db had already gone to its default when max_iterations failed,
             // and it stays there; the fields after it keep their current values. An engine
             // reading a file takes nothing of a failing processing section.
             PanelSettings s = current;
             s.target_tp = DEFAULT_TARGET_TP;
             return s;
         }(), "processing: max_iterations: \"2.5\" is not an integer"},
        {"just words\n", current, "the file does not hold a mapping of sections"},
        {"processing:\n  target_tp_db: 20\n", current, "processing: target_tp_db must be -20 to 0, not 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const SettingsDocument parsed = parse_settings_text(c.text);
        // The texts are all valid YAML, even "just words"; the errors expected below come from
        // reading the document, not from parsing it.
        ASSERT_EQ(parsed.error, QString());
        const PanelSettingsRead read = read_panel_settings(parsed.document, current);
        EXPECT_EQ(read.settings, c.expected);
        EXPECT_EQ(read.error, c.error);
    }
}

TEST(SettingsDocumentParsing, TellsEmptyDocumentsAndYamlErrorsApart)
{
    // An unquoted 0, false and an empty text or collection all count as no settings, with or
    // without a byte order mark. The quoted '0' is a text with content, and a section name without
    // a value is still a mapping with one key.
    const struct {
        QByteArray text;
        bool empty;
    } documents[] = {
        {"", true},     {"# only a comment\n", true}, {"{}", true},          {"[]", true},
        {"false", true}, {"0", true},                 {"''", true},          {"\xEF\xBB\xBF{}", true},
        {"'0'", false}, {"hello", false},             {"silence_trimming:\n", false},
    };
    for (const auto& d : documents) {
        const SettingsDocument parsed = parse_settings_text(d.text);
        // Stops the test here, because an empty document must parse without an error; its
        // emptiness is a separate question.
        ASSERT_EQ(parsed.error, QString()) << d.text.constData();
        EXPECT_EQ(settings_document_is_empty(parsed.document), d.empty) << d.text.constData();
    }

    // A second document after "---" counts as a YAML error. In the last text \xC3 opens a two-byte
    // character that \x28 cannot continue, so it is refused as text and not as YAML.
    const struct {
        QByteArray text;
        bool yaml_error;
    } failures[] = {
        {"processing: [1, 2\n", true},
        {"a: 1\n---\nb: 2\n", true},
        {"a: \"\xC3\x28\"\n", false},  // broken UTF-8
    };
    for (const auto& f : failures) {
        const SettingsDocument parsed = parse_settings_text(f.text);
        EXPECT_NE(parsed.error, QString()) << f.text.constData();
        // The flag draws the line seen in the engine's notes, where broken YAML reads "YAML error"
        // and text that is not UTF-8 reads "loading error".
        EXPECT_EQ(parsed.yaml_error, f.yaml_error) << f.text.constData();
    }

    QTemporaryDir dir;
    // A path that exists but cannot be read as a file must come back as an error text, like the
    // failures above.
    EXPECT_FALSE(parse_settings_file(dir.path()).error.isEmpty()) << "a folder is no settings file";
}
