#pragma once

#include "conversion/input_format.h"
#include "run/album_run.h"
#include "run/library_run.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>

#include <optional>
#include <utility>
#include <vector>

namespace tonvale {

// The version of the report's layout; docs/report.md describes it.
inline constexpr int REPORT_VERSION = 1;

// One track of a report: the input, what it was, what became of it.
struct TrackReport {
    QString input;
    std::optional<InputFormat> format;
    std::optional<double> output_duration_seconds;  // after trimming
    std::optional<double> lufs_before;
    std::optional<double> true_peak_before;
    std::optional<double> gain_db;
    std::optional<double> lufs_after;  // planned, for a run that only measured
    std::optional<double> true_peak_after;
    QString unified_path;
    QString m4a_path;
    QString cd_path;
    // "written", "written with problems", "not written", "planned",
    // "not analysed", "cancelled"
    QString status;
    QString reason;
};

struct AlbumReport {
    QString folder;
    QString output_folder;
    // "completed", "completed with problems", "nothing written", "analysed",
    // "nothing analysed", "cancelled", "failed", and for a library's albums
    // also "up to date" and "to do".
    QString ending;
    QString reason;  // why it ended so, when that is not plain
    std::optional<double> target_lufs;
    std::optional<double> ceiling_dbtp;
    std::optional<double> spread_before;
    std::optional<double> spread_after;
    std::optional<int> iterations;
    std::vector<TrackReport> tracks;
};

struct RunReport {
    QString mode;    // "write" or "analyse-only"
    QString ending;  // the whole run's: one album's ending, or the library's
    QDateTime created;
    std::vector<std::pair<QString, QVariant>> settings;
    std::vector<AlbumReport> albums;
};

// The report of a plain run; probes each input's format (an FFmpeg probe a
// file, several at once), so it takes a moment: not for a window's thread.
RunReport report_of_run(const RunOutcome& outcome);
// The report of a library run: its albums in the library's order.
RunReport report_of_library(const LibraryOutcome& outcome, const LibraryRunOptions& options);

// The report as JSON (an object, see docs/report.md) and as CSV (RFC 4180:
// a header, then a line per track, CRLF line ends).
QByteArray report_json(const RunReport& report);
QByteArray report_csv(const RunReport& report);

// Writes the report whole or not at all: CSV when `path` ends in ".csv"
// (any case), JSON otherwise. An error text, empty on success.
QString write_report(const QString& path, const RunReport& report);

}  // namespace tonvale
