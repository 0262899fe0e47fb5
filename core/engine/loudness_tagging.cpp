/*
 * Writes track and album loudness tags into an album's unified files, their M4A copies and their
 * CD copies. The first two share the figures that each track brings along, while the CD copies are
 * tagged from readings of their own. Each set gets its own album gain and album peak, which must
 * be known before its first file is tagged, since every track's tags carry them. Failures do not
 * stop the work but collect in the outcome's `missing` map; it is keyed by input, so a later
 * reason for the same track replaces an earlier one.
 */
#include "engine/loudness_tagging.h"

#include "base/number_format.h"
#include "base/output_sink.h"
#include "base/stage_pool.h"
#include "engine/album_loudness.h"
#include "engine/file_analysis.h"
#include "metadata/loudness_tags.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tonvale {

namespace {

// The album's figures over one set of files (the unified files, or the CD
// copies): its gain, or nothing with a line saying why, and the why in
// `why_none` (the first one it is given).
std::optional<double> album_gain(const QStringList& paths, const QString& which, const LoudnessTaggingSettings& settings,
                                 QString& why_none, const RunContext& ctx)
{
    const AlbumLoudness album =
        measure_album_loudness(paths, settings.true_peak_timeout, settings.cancel_callback, settings.mono_as_dual_mono);
    // The line is printed for each set that has no gain, but the reason is kept only once. The
    // unified files are asked first, so their reason stands over that of the CD copies.
    if (!album.integrated_lufs) {
        ctx.print_line(QStringLiteral("  No album gain for the ") + which + QStringLiteral(": ") + album.error);
        if (why_none.isEmpty())
            why_none = QStringLiteral("for the ") + which + QStringLiteral(": ") + album.error;
        return std::nullopt;
    }
    // The gain is the distance to the reference. With ReplayGain 2.0's -18 LUFS, an album at -14
    // LUFS gets -4 dB.
    const double gain = replaygain_from_lufs(*album.integrated_lufs);
    ctx.print_line(QStringLiteral("  Album (") + which + cformat("): %.2f LUFS, gain ", *album.integrated_lufs)
               + loudness_gain_text(gain));
    return gain;
}

// The tags hold peaks as linear values, where 0 dB is 1.0 and -6 dB about 0.5. Tracks without a
// loudness count here too, as only the peak is read. An empty list gives 0.0.
double loudest_linear_peak(const std::vector<std::pair<std::optional<double>, double>>& figures)
{
    double loudest = 0.0;
    for (const auto& [lufs, peak_db] : figures)
        loudest = std::max(loudest, linear_from_db(peak_db));
    return loudest;
}

}  // namespace

namespace {

// Writes one file's tags, with its line; a file that could not take them
// goes to `missing` under its track's input.
class Tagger {
public:
    Tagger(std::map<QString, QString>& missing, const RunContext& ctx) : _missing(missing), _ctx(ctx) {}

    void tag(const TrackToTag& track, const QString& path, const std::optional<double>& lufs, double peak_db,
             const std::optional<double>& album, double album_peak) const
    {
        // A player gives an untagged file 0 dB: a track without a loudness
        // of its own takes the album's gain as its own, so that it plays
        // at the level the run gave it.
        if (!lufs && !album) {
            _missing[track.input] = QStringLiteral("no loudness of its own, and no album gain");
            _ctx.print_line(QStringLiteral("  ") + QFileInfo(path).fileName()
                            + QStringLiteral(": no loudness of its own and no album gain; no loudness tags"));
            return;
        }
        // Reading *album is allowed because the return above has dealt with the case where both
        // are empty. The album's peak is set only along with its gain, so a player does not meet
        // one without the other.
        LoudnessTagValues values{lufs ? replaygain_from_lufs(*lufs) : *album, linear_from_db(peak_db), album,
                                 album ? std::optional<double>(album_peak) : std::nullopt};
        // Nothing is returned to the caller: a failed write shows only in `missing`, and the next
        // file is still tried.
        if (!write_loudness_tags(path, values, _ctx)) {
            _missing[track.input] = QStringLiteral("could not be saved in ") + QFileInfo(path).fileName();
            return;
        }
        _ctx.print_line(QStringLiteral("  ") + QFileInfo(path).fileName()
                        + (lufs ? QStringLiteral(": track gain ") : QStringLiteral(": no loudness of its own; track gain = album gain "))
                        + loudness_gain_text(values.track_gain_db) + QStringLiteral(", peak ")
                        + loudness_peak_text(values.track_peak));
    }

private:
    // Both are references, so a Tagger must not outlive the outcome and the context it was made
    // with.
    std::map<QString, QString>& _missing;
    const RunContext& _ctx;
};

// The CD copies were resampled and requantised, and maybe lowered to stay
// under the ceiling: their figures are their own, measured here.
void tag_cd_copies(const std::vector<TrackToTag>& tracks, const LoudnessTaggingSettings& settings, const Tagger& tagger,
                   LoudnessTagsOutcome& outcome, const RunContext& ctx)
{
    // Points into `tracks`, which stays unchanged throughout. A position in this list is the key
    // that ties a copy to its figures below.
    std::vector<const TrackToTag*> with_cd;
    for (const TrackToTag& track : tracks)
        if (!track.cd_path.isEmpty())
            with_cd.push_back(&track);
    if (with_cd.empty())
        return;
    // A copy without a loudness still has a peak. An empty loudness in this pair is thus not the
    // same as an empty entry in `cd_figures`, which means that the copy could not be measured at
    // all.
    auto figures_of = [](const FileCharacteristics& record) {
        return std::pair{record.measurable() ? std::optional<double>(record.current_lufs) : std::nullopt,
                         record.true_peak_for_limits()};
    };
    // A copy the ceiling check measured as it stays is not measured again.
    std::vector<std::optional<std::pair<std::optional<double>, double>>> cd_figures(with_cd.size());
    std::vector<std::function<AnalysisResult()>> tasks;
    for (size_t i = 0; i < with_cd.size(); ++i) {
        if (with_cd[i]->cd_measured) {
            cd_figures[i] = figures_of(*with_cd[i]->cd_measured);
            continue;
        }
        // The index is the place in `with_cd`, not in `tasks`, because copies measured earlier get
        // no task. If copies 0 and 2 of three have figures already, the only task carries index 1.
        tasks.emplace_back([path = with_cd[i]->cd_path, index = static_cast<int>(i), timeout = settings.true_peak_timeout,
                            dual = settings.mono_as_dual_mono] { return analyze_file_worker(path, index, timeout, dual); });
    }
    const bool completed = run_stage<AnalysisResult>(settings.workers, std::move(tasks), [&](AnalysisResult&& result) {
        if (settings.cancel_callback && settings.cancel_callback())
            return false;
        if (const auto* record = std::get_if<FileCharacteristics>(&result))
            cd_figures[static_cast<size_t>(record->index)] = figures_of(*record);
        else
            cd_figures[static_cast<size_t>(std::get<AnalysisFailure>(result).index)].reset();
        return true;
    });
    // After a cancel the CD copies stay untagged and no entry is added to `missing` for them.
    if (!completed)
        return;
    QStringList cd_paths;
    std::vector<std::pair<std::optional<double>, double>> measured;
    for (size_t i = 0; i < with_cd.size(); ++i) {
        // Each copy's path goes to the album measurement, even if the copy has no figures; the
        // album's peak is taken only from those that have them.
        cd_paths << with_cd[i]->cd_path;
        if (cd_figures[i])
            measured.push_back(*cd_figures[i]);
    }
    const std::optional<double> cd_album =
        album_gain(cd_paths, QStringLiteral("CD copies"), settings, outcome.no_album_gain, ctx);
    const double cd_album_peak = loudest_linear_peak(measured);
    for (size_t i = 0; i < with_cd.size(); ++i) {
        if (!cd_figures[i]) {
            outcome.missing[with_cd[i]->input] = QStringLiteral("its CD copy could not be measured");
            ctx.print_line(QStringLiteral("  ") + QFileInfo(with_cd[i]->cd_path).fileName()
                           + QStringLiteral(": could not be measured; no loudness tags"));
            continue;
        }
        tagger.tag(*with_cd[i], with_cd[i]->cd_path, cd_figures[i]->first, cd_figures[i]->second, cd_album,
                   cd_album_peak);
    }
}

}  // namespace

LoudnessTagsOutcome write_album_loudness_tags(const std::vector<TrackToTag>& tracks, const LoudnessTaggingSettings& settings,
                                              const RunContext& ctx)
{
    LoudnessTagsOutcome outcome;
    if (tracks.empty())
        return outcome;
    ctx.print_line();
    ctx.print_line(QStringLiteral("【Loudness Tags】 ReplayGain 2.0, reference ") + shortest_number(LOUDNESS_TAG_REFERENCE_LUFS)
                   + QStringLiteral(" LUFS"));

    // The unified files and their lossless copies share their figures.
    QStringList unified_paths;
    // Kept as pairs like the CD figures, so that the same helper finds the album's peak for both
    // sets.
    std::vector<std::pair<std::optional<double>, double>> unified_figures;
    for (const TrackToTag& track : tracks) {
        unified_paths << track.unified_path;
        unified_figures.emplace_back(track.lufs, track.true_peak_db);
    }
    const std::optional<double> unified_album =
        album_gain(unified_paths, QStringLiteral("unified files"), settings, outcome.no_album_gain, ctx);
    const double unified_album_peak = loudest_linear_peak(unified_figures);

    const Tagger tagger(outcome.missing, ctx);
    for (const TrackToTag& track : tracks) {
        // Asked before each track, so a track's unified file and M4A copy are handled together.
        // Tags written so far stay, and the CD copies are not reached.
        if (settings.cancel_callback && settings.cancel_callback())
            return outcome;
        tagger.tag(track, track.unified_path, track.lufs, track.true_peak_db, unified_album, unified_album_peak);
        if (!track.m4a_path.isEmpty())
            tagger.tag(track, track.m4a_path, track.lufs, track.true_peak_db, unified_album, unified_album_peak);
    }
    // The same tagger is passed on, so trouble with a CD copy lands in the same map under the same
    // input.
    tag_cd_copies(tracks, settings, tagger, outcome, ctx);
    return outcome;
}

}  // namespace tonvale
