#pragma once

// The settings file: reading its documents with typed values, and the
// settings panel's twelve values as the window reads and writes them. The
// run's own reading of the file (settings/run_settings.h) shares the readers.

#include "base/constants.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <yaml-cpp/yaml.h>

#include <climits>
#include <optional>
#include <stdexcept>

namespace tonvale {

// A section or value of a settings document that is not what its key needs.
// The text names the key, so the user can find the line.
// `text` with its control characters written as "\x07": messages quote
// settings files, and bytes that move the cursor or ring the bell have no
// place in a log or a terminal.
QString printable(const QString& text);

class SettingsFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A parsed settings file, or why there is none.
struct SettingsDocument {
    YAML::Node document;
    QString error;            // empty when the text was read and parsed
    bool yaml_error = false;  // the text was read but is not valid YAML
};

// Reads the file through QFile (the YAML library's own file opening does not
// take every non-ASCII path everywhere) and parses its UTF-8 text.
SettingsDocument parse_settings_file(const QString& path);
SettingsDocument parse_settings_text(const QByteArray& utf8_text);

// No document, null, an empty mapping or list, an empty text, false or zero:
// a file that says nothing.
bool settings_document_is_empty(const YAML::Node& document);

// One mapping of a settings document with typed access to its keys. Absent
// keys read as nothing; a present key whose value has the wrong type throws
// SettingsFormatError. Numbers must be plain YAML numbers: a quoted "10" is a
// text, and a non-finite value is refused because no setting can use it.
class SettingsSection {
public:
    // The top level of a document; throws unless it is a mapping.
    static SettingsSection top_level(const YAML::Node& document);

    // A section inside this one. An absent section reads as an empty one;
    // a present one must be a mapping, unless `null_is_empty` lets an empty
    // value stand for an empty section.
    SettingsSection section(const QString& key, bool null_is_empty = false) const;

    bool contains(const QString& key) const;
    bool is_empty() const;

    std::optional<double> number(const char* key) const;
    // A number within [min, max]; with `above_min`, strictly above min.
    std::optional<double> number(const char* key, double min, double max, bool above_min = false) const;
    std::optional<long long> integer(const char* key, long long min = INT_MIN, long long max = INT_MAX) const;
    // A plain true or false (YAML's spellings of them, unquoted).
    std::optional<bool> boolean(const char* key) const;
    // Any scalar as its text; an empty value as an empty text.
    std::optional<QString> text(const char* key) const;
    // One of the texts `allowed`, as it is written.
    std::optional<QString> choice(const char* key, const QStringList& allowed) const;

private:
    SettingsSection(YAML::Node node, QString path)
        : _node(std::move(node))
        , _path(std::move(path))
    {
    }
    YAML::Node _value(const char* key) const;
    // The key's value when it is a plain scalar (absent: undefined); throws otherwise.
    YAML::Node _plain_scalar(const char* key, const char* kind) const;
    QString _key_path(const char* key) const;

    YAML::Node _node;  // a mapping, or undefined for an absent section
    QString _path;     // "processing", "presets: live: silence_trimming"
};

// The ranges of the silence-trimming values, the panel's sliders' and the
// settings file's alike: beyond them trimming takes whole tracks (a
// negative head to keep, a frame longer than any track).
struct ValueRange {
    double min;
    double max;
};
inline constexpr ValueRange SILENCE_THRESHOLD_RANGE{-80.0, -20.0};
inline constexpr ValueRange MIN_SILENCE_DURATION_RANGE{0.01, 0.5};
inline constexpr ValueRange KEEP_DURATION_RANGE{0.0, 5.0};
inline constexpr ValueRange FRAME_LENGTH_RANGE{0.01, 0.5};
inline constexpr ValueRange HOP_OVERLAP_RANGE{0.0, 0.9};

// A settings file larger than this is no settings file; it is not read.
inline constexpr qint64 MAX_SETTINGS_FILE_BYTES = 1024 * 1024;

// The twelve values of the window's settings panel. Defaults are those a
// settings file gives when it lacks the key (the worker count is a plain 4
// here, not the processor-based default of the panel).
struct PanelSettings {
    double target_tp = DEFAULT_TARGET_TP;
    int max_iter = DEFAULT_MAX_ITERATIONS;
    int max_workers = DEFAULT_MAX_WORKERS;
    double tp_convergence = DEFAULT_TP_CONVERGENCE;
    double silence_threshold = DEFAULT_SILENCE_THRESHOLD;
    double min_duration = DEFAULT_SILENCE_MIN_DURATION;
    double head_keep = DEFAULT_HEAD_KEEP;
    double tail_keep = DEFAULT_TAIL_KEEP;
    double frame_length = DEFAULT_SILENCE_FRAME_LENGTH;
    int check_timeout = DEFAULT_FFMPEG_CHECK_TIMEOUT;
    int true_peak_timeout = DEFAULT_TRUE_PEAK_TIMEOUT;
    int alac_timeout = DEFAULT_ALAC_TIMEOUT;

    bool operator==(const PanelSettings&) const = default;
};

// The panel values after reading a document over `current`. On failure the
// values set before it stay in `settings` and `error` says what was wrong.
struct PanelSettingsRead {
    PanelSettings settings;
    QString error;
};

// Sets all twelve values from `processing`, `silence_trimming` and `ffmpeg`,
// each absent key giving its default. An empty document is the caller's
// business (settings_document_is_empty): the start-up read keeps the panel
// as it is, the menu entry refuses the file.
PanelSettingsRead read_panel_settings(const YAML::Node& document, const PanelSettings& current);

// The settings file the window saves: 27 lines, each ended by the platform's
// line end. `now` is the local time for the "Last updated" line.
QString format_settings_file(const PanelSettings& settings, const QDateTime& now);

}  // namespace tonvale
