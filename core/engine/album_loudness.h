#pragma once

#include "base/constants.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tonvale {

// The integrated loudness of an album, or the text that says why there is
// none.
struct AlbumLoudness {
    std::optional<double> integrated_lufs;
    QString error;
};

// The integrated loudness of the files played one after another without
// gaps, in one measurement of FFmpeg's ebur128 filter: every 400 ms block of
// every track passes the same two gates, so quiet tracks weigh as little in
// the figure as they do in listening, unlike an average of the tracks'
// figures. The files are read a block at a time and streamed to the meter;
// no album is ever whole in memory.
//
// The signal takes the first file's sample rate: files of another rate are
// resampled to it (libsoxr, high quality). It has as many channels as the
// widest file; a mono file among stereo files is spread over both channels
// as it plays, the same in both (with `mono_as_dual_mono`, which measures a
// mono album as dual mono too), or else at 1/sqrt(2) each, which keeps its
// loudness as measured alone as one channel. Any other
// mix of channel counts, or of speaker layouts of more than two channels,
// gives no figure. Nor does an album that is silent throughout (no block
// passes the meter's absolute gate).
//
// `timeout_seconds` is the limit of one track's measurement; the album's
// limit is that for each file, and at least that for each ten minutes of
// audio. `cancel` is asked between blocks; when it says yes, the
// measurement stops and the error says so.
AlbumLoudness measure_album_loudness(const QStringList& wav_paths, int timeout_seconds,
                                     const std::function<bool()>& cancel = {},
                                     bool mono_as_dual_mono = DEFAULT_MONO_AS_DUAL_MONO);

}  // namespace tonvale
