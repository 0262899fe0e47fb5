/*
 * Turns YAML settings text into typed, range-checked values, and writes the panel's values back as
 * such a file. parse_settings_file reads a bounded number of bytes and parse_settings_text checks
 * and parses them; both report problems as text in a SettingsDocument. SettingsSection then walks
 * the document: top_level gives the root, section goes down one mapping, and the typed readers
 * throw SettingsFormatError, naming the key, when a present value does not fit.
 * read_panel_settings catches that error and returns its text. It shares its key names with
 * format_settings_file, so a key renamed in one must be renamed in the other.
 */
#include "settings/panel_settings.h"

#include "base/file_operations.h"
#include "base/number_format.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringList>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace tonvale {

namespace {

// For error messages: the scalar as the file has it, control characters escaped, between double
// quotes.
QString quoted(const YAML::Node& value)
{
    return QLatin1Char('"') + printable(QString::fromStdString(value.Scalar())) + QLatin1Char('"');
}

// A quoted or explicitly tagged text stays a text even when it looks like a
// number.
bool is_text_scalar(const YAML::Node& value)
{
    // The YAML library gives a quoted scalar the tag "!" and a plain one "?", so "10" in quotes is
    // told from a bare 10 by its tag alone; the second test catches an explicit !!str.
    return value.Tag() == "!" || value.Tag() == "tag:yaml.org,2002:str";
}

// Called once undefined, null and scalar values are ruled out, so whatever is not a list here is a
// mapping.
const char* shape_name(const YAML::Node& value)
{
    return value.IsSequence() ? "a list" : "a mapping";
}

// The whole text as a number; a leading "+" is allowed as YAML allows it.
template <typename T>
std::optional<T> parse_whole(const std::string& text, std::errc* error = nullptr)
{
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars takes no leading plus, so it is stepped over: "+5" reads as 5.
    if (first != last && *first == '+')
        ++first;
    T value{};
    const auto result = std::from_chars(first, last, value);
    // Handed out so that a caller can tell a number too large for T from a text that is no number;
    // both return nothing.
    if (error)
        *error = result.ec;
    // Stopping before the end is a failure too: "5 dB" leaves " dB" unread, and "1.5" read as an
    // integer stops at the point.
    if (result.ec != std::errc() || result.ptr != last || first == last)
        return std::nullopt;
    return value;
}

}  // namespace

// Only control characters change: a line feed becomes \x0a. They end at U+009F, so two hex digits
// are enough for each. Surrogate halves are of another category and pass through, which keeps
// characters beyond U+FFFF whole. Text already escaped comes out unchanged, so a second pass does
// no harm.
QString printable(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

// Text with no document in it is not an error here: `document` stays a null node, which
// settings_document_is_empty accepts and SettingsSection::top_level refuses.
SettingsDocument parse_settings_text(const QByteArray& utf8_text)
{
    SettingsDocument parsed;
    QStringDecoder decoder(QStringDecoder::Utf8);
    // Decoded only to find encoding errors; the YAML library gets the bytes themselves below.
    [[maybe_unused]] const QString text = decoder.decode(utf8_text);
    if (decoder.hasError()) {
        parsed.error = QStringLiteral("the file is not UTF-8 text");
        return parsed;
    }
    try {
        // LoadAll rather than Load, so that a second document is reported instead of being dropped
        // silently.
        const std::vector<YAML::Node> documents = YAML::LoadAll(utf8_text.toStdString());
        if (documents.size() > 1) {
            parsed.error = QStringLiteral("expected one document, found %1").arg(documents.size());
            parsed.yaml_error = true;
            return parsed;
        }
        if (!documents.empty())
            parsed.document = documents.front();
    } catch (const YAML::Exception& error) {
        // The bare `msg`, because what() already has a position in it and one is added below.
        parsed.error = printable(QString::fromStdString(error.msg));
        if (!error.mark.is_null())
            parsed.error += QStringLiteral(" (line %1, column %2)").arg(error.mark.line + 1).arg(error.mark.column + 1);
        parsed.yaml_error = true;
    } catch (const std::exception& error) {
        parsed.error = printable(QString::fromLocal8Bit(error.what()));
    }
    return parsed;
}

namespace {

// The checks run from the cheapest and most telling to the read itself, and each returns its own
// error text. The file is opened only once it is known to be a regular one of acceptable size.
SettingsDocument read_settings_file(const QString& path)
{
    if (QFileInfo(path).isDir()) {
        SettingsDocument parsed;
        parsed.error = QStringLiteral("%1 is a folder").arg(path);
        return parsed;
    }
    // A named pipe would be waited on forever, a device read without end.
    if (!is_regular_file(path)) {
        SettingsDocument parsed;
        parsed.error = QStringLiteral("%1 is not a regular file").arg(path);
        return parsed;
    }
    if (QFileInfo(path).size() > MAX_SETTINGS_FILE_BYTES) {
        SettingsDocument parsed;
        parsed.error = QStringLiteral("%1 is larger than 1 MiB").arg(path);
        return parsed;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        SettingsDocument parsed;
        parsed.error = file.errorString();
        return parsed;
    }
    // No more than the limit, even from a file that grew since it was looked at.
    const QByteArray bytes = file.read(MAX_SETTINGS_FILE_BYTES + 1);
    // The read asked for one byte beyond the limit, so 1048577 bytes mean the file is too large,
    // while exactly 1048576 still pass.
    if (bytes.size() > MAX_SETTINGS_FILE_BYTES) {
        SettingsDocument parsed;
        parsed.error = QStringLiteral("%1 is larger than 1 MiB").arg(path);
        return parsed;
    }
    // A failed read also gives few or no bytes, which would otherwise be parsed as a short or
    // empty file.
    if (file.error() != QFileDevice::NoError) {
        SettingsDocument parsed;
        parsed.error = file.errorString();
        return parsed;
    }
    return parse_settings_text(bytes);
}

}  // namespace

SettingsDocument parse_settings_file(const QString& path)
{
    SettingsDocument parsed = read_settings_file(path);
    // Escaped here once for every failure, since the messages above hold the path as it was given.
    parsed.error = printable(parsed.error);
    return parsed;
}

// The order of the tests matters: an empty text counts as empty even in quotes, but a quoted "0"
// or "false" is a text with content and must be caught before the false and zero tests. A plain 0
// or 0.0 counts as empty.
bool settings_document_is_empty(const YAML::Node& document)
{
    if (!document.IsDefined() || document.IsNull())
        return true;
    if (document.IsMap() || document.IsSequence())
        return document.size() == 0;
    const std::string& text = document.Scalar();
    if (text.empty())
        return true;
    if (is_text_scalar(document))
        return false;
    if (text == "false" || text == "False" || text == "FALSE")
        return true;
    const auto number = parse_whole<double>(text);
    return number && *number == 0.0;
}

// The entry point for readers. The root has an empty path, so the sections below it are named by
// their key alone.
SettingsSection SettingsSection::top_level(const YAML::Node& document)
{
    if (!document.IsDefined() || document.IsNull())
        throw SettingsFormatError("the file holds no settings");
    if (!document.IsMap())
        throw SettingsFormatError("the file does not hold a mapping of sections");
    return SettingsSection(document, QString());
}

// The path grows with each level: `silence_trimming` inside `live` inside `presets` becomes
// "presets: live: silence_trimming", which the error texts show.
SettingsSection SettingsSection::section(const QString& key, bool null_is_empty) const
{
    const QString path = _path.isEmpty() ? key : _path + QStringLiteral(": ") + key;
    // IsDefined has to be asked before IsNull, since the YAML library throws when a missing key's
    // node is asked for its type.
    const YAML::Node value = _node.IsMap() ? _node[key.toStdString()] : YAML::Node(YAML::NodeType::Undefined);
    // A null node is no mapping, so every lookup in the returned section finds nothing and each
    // key reads as absent.
    if (!value.IsDefined() || (null_is_empty && value.IsNull()))
        return SettingsSection(YAML::Node(), path);
    if (value.IsNull())
        throw SettingsFormatError(QStringLiteral("section '%1' is empty").arg(path).toStdString());
    if (!value.IsMap())
        throw SettingsFormatError(QStringLiteral("section '%1' is not a mapping").arg(path).toStdString());
    return SettingsSection(value, path);
}

// True for a key that is there without a value as well; section or a typed reader then decides
// whether that is allowed.
bool SettingsSection::contains(const QString& key) const
{
    return _node.IsMap() && _node[key.toStdString()].IsDefined();
}

bool SettingsSection::is_empty() const
{
    return !_node.IsMap() || _node.size() == 0;
}

YAML::Node SettingsSection::_value(const char* key) const
{
    // The IsMap test keeps absent sections from being subscripted. `_node` is const here, so
    // looking up a missing key gives an undefined node and adds nothing to the document.
    return _node.IsMap() ? _node[key] : YAML::Node(YAML::NodeType::Undefined);
}

QString SettingsSection::_key_path(const char* key) const
{
    return _path + QStringLiteral(": ") + QString::fromUtf8(key);
}

// The common gate of number, integer and boolean. An undefined result means the key is absent,
// which they turn into nullopt; null, a list, a mapping or a quoted text throws. `kind` only
// completes the message, as in "holds a list, not a number".
YAML::Node SettingsSection::_plain_scalar(const char* key, const char* kind) const
{
    const YAML::Node value = _value(key);
    if (!value.IsDefined())
        return value;
    const QString where = _key_path(key);
    if (value.IsNull())
        throw SettingsFormatError(QStringLiteral("%1 has no value").arg(where).toStdString());
    if (!value.IsScalar())
        throw SettingsFormatError(QStringLiteral("%1 holds %2, not %3")
                                      .arg(where, QLatin1String(shape_name(value)), QLatin1String(kind))
                                      .toStdString());
    if (is_text_scalar(value))
        throw SettingsFormatError(
            QStringLiteral("%1: %2 is a text, not %3").arg(where, quoted(value), QLatin1String(kind)).toStdString());
    return value;
}

std::optional<double> SettingsSection::number(const char* key) const
{
    const YAML::Node value = _plain_scalar(key, "a number");
    if (!value.IsDefined())
        return std::nullopt;
    const auto number = parse_whole<double>(value.Scalar());
    // from_chars accepts "inf" and "nan", so finiteness needs its own test.
    if (!number || !std::isfinite(*number))
        throw SettingsFormatError(
            QStringLiteral("%1: %2 is not a number").arg(_key_path(key), quoted(value)).toStdString());
    return number;
}

std::optional<double> SettingsSection::number(const char* key, double min, double max, bool above_min) const
{
    const std::optional<double> value = number(key);
    // With `above_min` only the lower bound is tested, and min itself is refused: a margin of 0
    // fails where 0.001 passes. An absent key skips the test and stays nullopt.
    if (value && (above_min ? *value <= min : *value < min || *value > max)) {
        const QString limits = above_min ? QStringLiteral("more than ") + QString::number(min)
                                         : QString::number(min) + QStringLiteral(" to ") + QString::number(max);
        // Fifteen digits, so that a value just outside does not look like the limit: -80.0000001
        // would print as -80 with the default six.
        throw SettingsFormatError(QStringLiteral("%1 must be %2, not %3")
                                      .arg(_key_path(key), limits, QString::number(*value, 'g', 15))
                                      .toStdString());
    }
    return value;
}

// The default bounds are those of int, so callers that keep them may cast the result to int
// without loss.
std::optional<long long> SettingsSection::integer(const char* key, long long min, long long max) const
{
    const YAML::Node value = _plain_scalar(key, "an integer");
    if (!value.IsDefined())
        return std::nullopt;
    const QString where = _key_path(key);
    std::errc error{};
    const auto number = parse_whole<long long>(value.Scalar(), &error);
    // Digits too many for a long long are still an integer, so they go on to the range message
    // below: 99999999999999999999 for a minimum of 1 is reported as having to be "at least 1".
    if (!number && error != std::errc::result_out_of_range)
        throw SettingsFormatError(QStringLiteral("%1: %2 is not an integer").arg(where, quoted(value)).toStdString());
    if (!number || *number < min || *number > max) {
        // INT_MAX stands for no upper limit of the key's own, so the message leaves it out.
        const QString limits = max == INT_MAX ? QStringLiteral("at least %1").arg(min)
                                              : QStringLiteral("%1 to %2").arg(min).arg(max);
        // Quotes the file's text, because `number` is empty when the value overflowed.
        throw SettingsFormatError(QStringLiteral("%1 must be %2, not %3")
                                      .arg(where, limits, QString::fromStdString(value.Scalar()))
                                      .toStdString());
    }
    return number;
}

std::optional<bool> SettingsSection::boolean(const char* key) const
{
    const YAML::Node value = _plain_scalar(key, "true or false");
    if (!value.IsDefined())
        return std::nullopt;
    bool on = false;
    // The library's converter also takes yes/no, on/off and y/n; 1 and 0 are refused.
    if (!YAML::convert<bool>::decode(value, on))
        throw SettingsFormatError(
            QStringLiteral("%1: %2 is not true or false").arg(_key_path(key), quoted(value)).toStdString());
    return on;
}

// Does not pass through _plain_scalar, so quoted texts are welcome and a bare 5 reads as "5". A
// key without a value gives an empty text, which differs from the nullopt of an absent key.
std::optional<QString> SettingsSection::text(const char* key) const
{
    const YAML::Node value = _value(key);
    if (!value.IsDefined())
        return std::nullopt;
    if (value.IsNull())
        return QString();
    if (!value.IsScalar())
        throw SettingsFormatError(QStringLiteral("%1 holds %2, not a text")
                                      .arg(_key_path(key), QLatin1String(shape_name(value)))
                                      .toStdString());
    return QString::fromStdString(value.Scalar());
}

// The comparison is case-sensitive. A key without a value arrives as an empty text and is refused
// unless `allowed` holds one.
std::optional<QString> SettingsSection::choice(const char* key, const QStringList& allowed) const
{
    const std::optional<QString> value = text(key);
    if (value && !allowed.contains(*value))
        throw SettingsFormatError(QStringLiteral("%1: \"%2\" is not one of %3")
                                      .arg(_key_path(key), *value, allowed.join(QStringLiteral(", ")))
                                      .toStdString());
    return value;
}

// `current` shows through only after a failure, because an absent key gives its default and not
// the current value. With a bad threshold_db the four processing values come from the file, and
// the other eight stay as they were.
PanelSettingsRead read_panel_settings(const YAML::Node& document, const PanelSettings& current)
{
    PanelSettingsRead read{current, QString()};
    PanelSettings& s = read.settings;
    auto integer = [](const SettingsSection& section, const char* key, int fallback) {
        return static_cast<int>(section.integer(key).value_or(fallback));
    };
    try {
        const SettingsSection top = SettingsSection::top_level(document);

        const SettingsSection processing = top.section(QStringLiteral("processing"));
        s.target_tp = processing.number("target_tp_db", MIN_TARGET_TP, MAX_TARGET_TP).value_or(DEFAULT_TARGET_TP);
        s.max_iter = static_cast<int>(processing.integer("max_iterations", 1).value_or(DEFAULT_MAX_ITERATIONS));
        // The panel keeps its worker count under `processing`; a run's own reading (take_document)
        // looks under `parallel_processing`.
        s.max_workers = integer(processing, "max_workers", DEFAULT_MAX_WORKERS);
        s.tp_convergence =
            processing.number("tp_convergence_margin", 0.0, INFINITY, true).value_or(DEFAULT_TP_CONVERGENCE);

        const SettingsSection silence = top.section(QStringLiteral("silence_trimming"));
        s.silence_threshold = silence.number("threshold_db", SILENCE_THRESHOLD_RANGE.min, SILENCE_THRESHOLD_RANGE.max)
                                  .value_or(DEFAULT_SILENCE_THRESHOLD);
        s.min_duration =
            silence.number("min_silence_duration", MIN_SILENCE_DURATION_RANGE.min, MIN_SILENCE_DURATION_RANGE.max)
                .value_or(DEFAULT_SILENCE_MIN_DURATION);
        s.head_keep = silence.number("head_keep_duration", KEEP_DURATION_RANGE.min, KEEP_DURATION_RANGE.max)
                          .value_or(DEFAULT_HEAD_KEEP);
        s.tail_keep = silence.number("tail_keep_duration", KEEP_DURATION_RANGE.min, KEEP_DURATION_RANGE.max)
                          .value_or(DEFAULT_TAIL_KEEP);
        s.frame_length = silence.number("frame_length", FRAME_LENGTH_RANGE.min, FRAME_LENGTH_RANGE.max)
                             .value_or(DEFAULT_SILENCE_FRAME_LENGTH);

        const SettingsSection ffmpeg = top.section(QStringLiteral("ffmpeg"));
        s.check_timeout = integer(ffmpeg, "check_timeout", DEFAULT_FFMPEG_CHECK_TIMEOUT);
        s.true_peak_timeout = integer(ffmpeg, "true_peak_timeout", DEFAULT_TRUE_PEAK_TIMEOUT);
        s.alac_timeout = integer(ffmpeg, "alac_conversion_timeout", DEFAULT_ALAC_TIMEOUT);
    } catch (const SettingsFormatError& error) {
        read.error = printable(QString::fromStdString(error.what()));
    }
    return read;
}

namespace {

// Rounds the exact binary value (printf does that, ties to even), then
// prints the rounded double in its shortest form: 0.01, not 0.010.
QString decimals(double value, int places)
{
    // Two steps, since printf keeps trailing zeros: 0.125 at two places gives "0.12", while 0.5
    // gives "0.50", which the second step shortens.
    const QString rounded = cformat("%.*f", places, value);
    return shortest_number(std::strtod(rounded.toLatin1().constData(), nullptr));
}

}  // namespace

// Writes the panel's values and nothing else, so presets or other keys of an earlier file are not
// carried over. The two leading spaces nest a key under its section and must stay. The version is
// quoted so that YAML reads it as a text.
QString format_settings_file(const PanelSettings& s, const QDateTime& now)
{
    const QString version = QString::fromLatin1(VERSION);
    const QStringList lines{
        QStringLiteral("# Tonvale Configuration File"),
        QStringLiteral("# Version: ") + version,
        QStringLiteral("# Last updated: ") + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
        QString(),
        QStringLiteral("version: \"") + version + QLatin1Char('"'),
        QStringLiteral("description: \"Tonvale Configuration - Custom Settings\""),
        QString(),
        QStringLiteral("# Core processing parameters"),
        QStringLiteral("processing:"),
        QStringLiteral("  target_tp_db: ") + decimals(s.target_tp, 2),
        QStringLiteral("  max_iterations: %1").arg(s.max_iter),
        QStringLiteral("  max_workers: %1").arg(s.max_workers),
        QStringLiteral("  tp_convergence_margin: ") + decimals(s.tp_convergence, 3),
        QString(),
        QStringLiteral("# Silence trimming configuration"),
        QStringLiteral("silence_trimming:"),
        QStringLiteral("  threshold_db: ") + decimals(s.silence_threshold, 1),
        QStringLiteral("  min_silence_duration: ") + decimals(s.min_duration, 3),
        QStringLiteral("  head_keep_duration: ") + decimals(s.head_keep, 2),
        QStringLiteral("  tail_keep_duration: ") + decimals(s.tail_keep, 2),
        QStringLiteral("  frame_length: ") + decimals(s.frame_length, 2),
        QString(),
        QStringLiteral("# FFmpeg process timeouts"),
        QStringLiteral("ffmpeg:"),
        QStringLiteral("  check_timeout: %1").arg(s.check_timeout),
        QStringLiteral("  true_peak_timeout: %1").arg(s.true_peak_timeout),
        QStringLiteral("  alac_conversion_timeout: %1").arg(s.alac_timeout),
    };
#ifdef Q_OS_WIN
    const QString line_end = QStringLiteral("\r\n");
#else
    const QString line_end = QStringLiteral("\n");
#endif
    // join puts line ends only between lines; the last line needs its own.
    return lines.join(line_end) + line_end;
}

}  // namespace tonvale
