#pragma once

#include <QString>
#include <QStringList>

#include <map>

namespace tonvale::testing {

// Runs FFmpeg quietly with -y; returns its error text, empty on success.
QString ffmpeg_fixture(const QStringList& arguments);

// A 16x16 red PNG image.
QString make_png_cover(const QString& path);

// A short stereo sine encoded as ALAC in an M4A file.
QString make_alac_m4a(const QString& path, double seconds = 0.5);

// A 4 s sine as FLAC, cut to 70 % of its bytes: it decodes with errors.
// Returns the error text, empty on success.
QString make_cut_flac(const QString& path);

// Whether FFmpeg decodes the whole file without an error.
bool ffmpeg_decodes(const QString& path);

// The highest true peak FFmpeg's meter finds among `files`, in dBTP.
double loudest_true_peak(const QStringList& files);

// FFmpeg's own integrated loudness of a file, to the thousandth; with
// `mono_on_two_speakers`, a mono file as it plays, the same on both
// speakers of a stereo pair.
double loudness_of(const QString& file, bool mono_on_two_speakers = false);

// FFmpeg's own true peak of a file, from its per-channel figures (to 0.001
// of full scale), in dBTP.
double true_peak_of(const QString& file);

// FFmpeg stand-ins: a shell script named "ffmpeg" in `folder`, where a
// program copied beside it (or a program folder pointed there) finds it
// before the real FFmpeg, which it calls in the end.
//
// One whose loudness measurements each note in `record_folder` how many
// measurements run at that moment, in all and of their channel count. Each
// first waits (up to 30 s) until `at_once` measurements run, then holds a
// moment, so that measurements a run starts together overlap on any machine.
bool write_counting_ffmpeg(const QString& folder, const QString& record_folder, int at_once = 1);
// The most measurements a counting stand-in saw run at once, in all and by
// channel count (0: none ran).
struct MeasurementsAtOnce {
    int overall = 0;
    std::map<int, int> by_channels;
};
MeasurementsAtOnce most_measurements_at_once(const QString& record_folder);

// One that hangs whenever it is asked to encode ALAC: a run under it stops
// after its unified files are saved, in the ALAC stage, for a test to kill.
bool write_alac_hanging_ffmpeg(const QString& folder);

// One whose first `measurements` loudness measurements run as FFmpeg's do
// and whose later ones hang, each noted as a line in `record_folder`/calls,
// until release_hanging_ffmpeg lets them run on.
bool write_ffmpeg_hanging_after(const QString& folder, const QString& record_folder, int measurements);
bool release_hanging_ffmpeg(const QString& record_folder);
// How many measurements such a stand-in was asked for.
int measurements_asked(const QString& record_folder);

// Stand-ins for FFmpeg and FFprobe in `folder` that each note their name
// as a line in `record_folder`/children and then run the real program:
// with `folder` first on the PATH, every child a run starts is counted.
bool write_recording_tools(const QString& folder, const QString& record_folder);
// The names of the children such stand-ins saw started, in their order.
QStringList children_started(const QString& record_folder);

// A copy of the program `program` in `folder`, beside a stand-in there; the
// copy's path, empty when it could not be made.
QString program_copy_in(const QString& folder, const QString& program);

// The processes still running whose command line names `text` (FFmpeg
// children left behind, say).
QStringList processes_naming(const QString& text);

// Whether no process names any of `texts` any more, waiting up to ten
// seconds for the kernel to end the children of a run that ended.
bool processes_gone(const QStringList& texts);

}  // namespace tonvale::testing
