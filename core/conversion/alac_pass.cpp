/*
 * Sorts the successfully saved files by their album tag, picks one output folder for them and
 * encodes an ALAC copy of each file on several workers. The one-shot stage method first tests
 * FFmpeg, then hands the list on to be grouped, encoded and counted. Grouping keeps pointers into
 * the caller's list of saved files, which therefore has to stay unchanged until the pass returns.
 * Each finished file is reported to the run context and, on request, appended to the caller's
 * outcome list; the log lines and the counts come from the same result.
 */
#include "conversion/alac_pass.h"

#include "base/constants.h"
#include "base/file_operations.h"
#include "base/number_format.h"
#include "base/output_sink.h"
#include "base/run_progress.h"
#include "base/stage_pool.h"
#include "metadata/flac_metadata.h"
#include "metadata/track_metadata.h"
#include "metadata/wav_metadata.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace tonvale {

namespace {

// Doubles as the key of the group for untagged files, so a file whose tag cleans to exactly this
// text joins that group and is treated as untagged.
const QString UNKNOWN_ALBUM = QStringLiteral("Unknown_Album");
const QString ALAC_FOLDER = QStringLiteral("alac");

// The records are borrowed pointers into the caller's vector, not copies; resizing that vector
// while a group is in use would leave them dangling.
struct AlbumGroup {
    QString folder_name;
    std::vector<const SavedFile*> records;
};

// Finds the group or appends an empty one, so groups stand in the order their names first appear.
// Appending can move the vector's storage: use the returned iterator at once and don't keep it
// across another call.
std::vector<AlbumGroup>::iterator group_named(std::vector<AlbumGroup>& groups, const QString& folder_name)
{
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const AlbumGroup& g) { return g.folder_name == folder_name; });
    if (group == groups.end()) {
        groups.push_back(AlbumGroup{folder_name, {}});
        group = std::prev(groups.end());
    }
    return group;
}

// Reports one saved file's end in the pass, and keeps it when asked.
void tell_outcome(const RunContext& ctx, const AlacPassSettings& settings, const SavedFile& saved, int done, int total,
                  StepState state, const QString& detail, const QString& m4a_path = QString())
{
    // The detail means something different per state: the M4A file's name when done, the reason
    // otherwise. Only a finished copy has a path to pass on.
    if (state == StepState::Done)
        ctx.file_written(RunStage::Alac, saved.source_path, done, total, m4a_path, detail);
    else
        ctx.file_finished(RunStage::Alac, saved.source_path, done, total,
                          state == StepState::Skipped ? FileOutcome::Skipped : FileOutcome::Failed, detail);
    // Entries are appended and the list is not cleared first, so a caller that reuses it keeps the
    // earlier ones.
    if (settings.outcomes)
        settings.outcomes->push_back({saved.track, saved.source_path, {state, detail}, m4a_path});
}

}  // namespace

std::optional<QString> get_album_name_from_metadata(const QString& file_path, const RunContext& ctx)
{
    // With no tag support every file counts as untagged, and the whole pass then goes into the
    // "alac" folder.
    if (!TAG_SUPPORT_AVAILABLE)
        return std::nullopt;
    try {
        const TrackMetadata metadata = read_audio_file_tags(file_path, ctx);
        const auto album = metadata.texts.constFind(QStringLiteral("album"));
        if (album == metadata.texts.constEnd())
            return std::nullopt;
        // A tag of blanks only gives an empty string here, not nullopt, so callers have to test
        // for both.
        return album->trimmed();
    } catch (const std::exception& error) {
        // An unreadable tag costs the file its album name only: it is still converted, as an
        // untagged one.
        ctx.print_line(QStringLiteral("    Warning: Failed to read album metadata from ") + QFileInfo(file_path).fileName()
                   + QStringLiteral(": ") + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

// The order of the steps matters. Trailing dots and spaces go before the device test, because
// "NUL." does not match the pattern's intent until it has become "NUL", which then turns into
// "NUL_". The test for an empty name follows the chopping, since a name such as ". ." loses every
// character there and ends as "_".
QString album_folder_name(const QString& album_name)
{
    QString name = album_name;
    for (const char* c = INVALID_FILENAME_CHARS; *c; ++c)
        name.replace(QLatin1Char(*c), QLatin1Char('_'));
    // Control characters are refused by some file systems and unreadable in
    // every listing.
    for (QChar& c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    // "." and ".." would put the files into the output folder or above it.
    if (!name.isEmpty() && std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c == QLatin1Char('.'); }))
        name.fill(QLatin1Char('_'));
    // Windows drops trailing dots and spaces from a folder name, so that the
    // folder made would not be the one named.
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    // Device names (with any extension) name no folder on Windows.
    static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\\..*)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
    // The underscore goes between device name and extension, since an extension alone does not
    // free the name: "con.live" becomes "con_.live". "Console" does not match and stays as it is.
    if (const QRegularExpressionMatch match = device.match(name); match.hasMatch())
        name = match.captured(1) + QLatin1Char('_') + match.captured(2);
    if (name.isEmpty())
        name = QStringLiteral("_");
    return fit_file_name(name, QString());
}

AlacCounts create_album_folders_and_convert_to_alac(const std::vector<SavedFile>& saved_files,
                                                    const QString& output_dir, const AlacPassSettings& settings,
                                                    const RunContext& ctx)
{
    std::vector<AlbumGroup> groups;
    std::vector<const SavedFile*> without_album;
    for (const SavedFile& record : saved_files) {
        if (!record.success)
            continue;
        const std::optional<QString> album = get_album_name_from_metadata(record.output_path, ctx);
        // Groups are keyed by the cleaned folder name, not the raw tag, so "Live" and "Live..."
        // end up as one album.
        if (album && !album->isEmpty())
            group_named(groups, album_folder_name(*album))->records.push_back(&record);
        else
            without_album.push_back(&record);
    }
    // Untagged files are added after the loop, so their group comes last unless a tag already
    // created one of that name.
    if (!without_album.empty()) {
        auto& unknown = group_named(groups, UNKNOWN_ALBUM)->records;
        unknown.insert(unknown.end(), without_album.begin(), without_album.end());
    }

    QString album_name = ALAC_FOLDER;
    std::vector<const SavedFile*> records;
    // Ten files tagged "Blue" make one group and go into "Blue". One more file without a tag makes
    // a second group, and all eleven go into "alac". A lone group of untagged files takes the
    // "alac" branch too.
    if (groups.size() == 1 && groups.front().folder_name != UNKNOWN_ALBUM) {
        album_name = groups.front().folder_name;
        records = groups.front().records;
    } else {
        for (const AlbumGroup& group : groups)
            records.insert(records.end(), group.records.begin(), group.records.end());
    }
    // Nothing to encode: no point in leaving an empty folder behind.
    if (records.empty())
        return {};

    const QString album_dir = QDir(output_dir).filePath(album_name);
    if (const QString error = create_folder(album_dir); !error.isEmpty()) {
        ctx.print_line(QStringLiteral("  Error creating folder ") + album_name + QStringLiteral(": ") + error);
        // Each record is still reported as failed, with the folder error as its reason, so
        // progress runs through to the total and no file is left without an outcome.
        const int total = static_cast<int>(records.size());
        ctx.stage_started(RunStage::Alac, total);
        for (int i = 0; i < total; ++i)
            tell_outcome(ctx, settings, *records[static_cast<size_t>(i)], i + 1, total, StepState::Failed,
                         QStringLiteral("no ALAC copy: cannot create folder ") + album_name + QStringLiteral(": ") + error);
        return {};
    }

    // Encoders are heavy on memory bandwidth; more than four at once gains nothing.
    const int workers = std::min({4, static_cast<int>(records.size()), std::max(settings.workers, 1)});
    ctx.print_line(QStringLiteral("Converting to ALAC... (Parallel: %1 threads)").arg(workers));
    ctx.print_line(QStringLiteral("Album folder: ") + album_name);
    ctx.print_line();

    // Each result with the record it came from.
    using Converted = std::pair<const SavedFile*, AlacResult>;
    // Tasks hold the record pointer by value but refer to the folder path, settings and context,
    // so they must all have finished before this function returns.
    std::vector<std::function<Converted()>> tasks;
    tasks.reserve(records.size());
    for (const SavedFile* record : records)
        tasks.emplace_back([record, &album_dir, &settings, &ctx] {
            return Converted{record, convert_single_file_to_alac(*record, album_dir, settings.encoding, ctx)};
        });

    // Besides being the return value, these counts supply the progress number and decide whether
    // the folder is removed at the end. That removal works on an empty folder only, so M4A files
    // already in it are kept.
    AlacCounts counts;
    const int total = static_cast<int>(records.size());
    ctx.stage_started(RunStage::Alac, total);
    // Results are matched to files by the record each one carries, not by position. The counts are
    // changed without a lock, so this handler has to run for one result at a time.
    run_stage<Converted>(workers, std::move(tasks), [&](Converted&& converted) {
        // Asked once per finished result, before it is reported: the result in hand when the user
        // cancels is neither counted nor added to the outcomes.
        if (settings.cancel_callback && settings.cancel_callback()) {
            ctx.print_line(QStringLiteral("  ALAC conversion cancelled by user"));
            return false;
        }
        const AlacResult& result = converted.second;
        // Has to be computed before the counts are raised below: with three converted, one failed
        // and one skipped so far, this file is number six.
        const int done = counts.converted + counts.failed + counts.skipped + 1;
        if (result.success)
            tell_outcome(ctx, settings, *converted.first, done, total, StepState::Done, result.target_filename,
                         QDir(album_dir).filePath(result.target_filename));
        else
            tell_outcome(ctx, settings, *converted.first, done, total,
                         result.skipped ? StepState::Skipped : StepState::Failed,
                         result.skipped ? result.reason : QStringLiteral("no ALAC copy: ") + result.reason);
        const QString names = QStringLiteral("  Converting: ") + result.source_filename + QStringLiteral(" -> ")
                              + result.target_filename;
        if (result.success) {
            ctx.print_line(names + cformat(" (%.1fMB) [OK]", result.size_mb.value_or(0.0)));
            ++counts.converted;
        } else if (result.skipped) {
            ctx.print_line(QStringLiteral("    [ALAC] Skipped ") + result.source_filename + QStringLiteral(": ")
                           + result.reason);
            ++counts.skipped;
        } else {
            ctx.print_line(names + QStringLiteral(" [FAILED]"));
            ctx.print_line(QStringLiteral("      ") + result.reason);
            ++counts.failed;
        }
        return true;
    });
    // Nothing encoded (every file skipped or failed): no empty folder left behind.
    if (counts.converted == 0)
        QDir().rmdir(album_dir);
    return counts;
}

std::optional<AlacCounts> AlacPass::perform_final_alac_conversion(const std::vector<SavedFile>& saved_files,
                                                                  const QString& output_dir,
                                                                  const AlacPassSettings& settings,
                                                                  const RunContext& ctx)
{
    // Returning nothing lets the caller tell a repeated call from a run that converted no file,
    // which returns counts.
    if (_alac_completed) {
        ctx.print_line(QStringLiteral("[ALAC] ALAC conversion already completed, skipping duplicate execution."));
        return std::nullopt;
    }
    ctx.print_line();
    ctx.print_line(QStringLiteral("【STEP 3】 ALAC Conversion..."));
    ctx.print_line();

    // Used up before the test: a failed test does not earn a second try.
    _alac_completed = true;

    // Leaves the log line open, as the test itself completes it with "OK" or "FAILED"; nothing
    // else may be printed in between.
    ctx.print_text(QStringLiteral("Testing conversion capability... "));
    if (!test_alac_conversion(ctx)) {
        ctx.print_line(QStringLiteral("[ALAC] Warning: ALAC conversion test failed. Skipping ALAC conversion."));
        // Counts the files that were saved successfully, since only those could have had a copy.
        // It must be known before the stage starts, because it is the total that each report below
        // refers to.
        int failed = 0;
        for (const SavedFile& saved : saved_files)
            failed += saved.success ? 1 : 0;
        ctx.stage_started(RunStage::Alac, failed);
        int done = 0;
        for (const SavedFile& saved : saved_files)
            if (saved.success)
                tell_outcome(ctx, settings, saved, ++done, failed, StepState::Failed,
                             QStringLiteral("no ALAC copy: FFmpeg failed its ALAC test conversion"));
        return AlacCounts{0, static_cast<int>(saved_files.size())};
    }

    const AlacCounts counts = create_album_folders_and_convert_to_alac(saved_files, output_dir, settings, ctx);

    ctx.print_line();
    ctx.print_line(QStringLiteral("Successfully converted %1 files with metadata preservation").arg(counts.converted));
    if (counts.failed > 0)
        ctx.print_line(QStringLiteral("[ALAC] Failed conversions: %1 files").arg(counts.failed));
    if (counts.skipped > 0)
        ctx.print_line(QStringLiteral("[ALAC] Skipped (no ALAC layout for their channels): %1 files").arg(counts.skipped));

    // Gives the log pane time to show the summary before the next stage's lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return counts;
}

}  // namespace tonvale
