#pragma once

#include <QString>

#include <memory>

namespace tonvale {

// How long a claim of another machine holds without its run being seen:
// no album runs this long, so such a claim was left by a machine that died.
inline constexpr int FOREIGN_CLAIM_HOURS = 6;

// "tonvale-album.lock" in an album's output folder: the claim of the run
// that processes the album, so that two library runs (two shards whose sets
// overlap, a window and a command line) never run one album at once.
QString album_claim_path(const QString& output_dir);
// Whether `path` is a claim file or its takeover companion, which are no
// output of the album.
bool is_album_claim_file(const QString& path);

// A claim held by this run; dropping it removes the claim file, unless
// another run has taken it over since.
class AlbumClaim {
public:
    enum class Outcome {
        Taken,      // the album was free
        TakenOver,  // from a run that ended, or an old claim of another machine
        Elsewhere,  // a live run holds it
        Failed,     // the claim could not be written
    };
    struct Attempt {
        Outcome outcome = Outcome::Failed;
        std::unique_ptr<AlbumClaim> claim;  // Taken, TakenOver
        // Taken over, Elsewhere: the other run, "host, pid 4711"; Failed: why.
        QString other;
    };

    // Claims the album whose output folder is `output_dir` (made when
    // missing). The claim file is created exclusively and holds this
    // machine's name, the process id, the run's mark and the start time.
    static Attempt take(const QString& output_dir);
    ~AlbumClaim();

    AlbumClaim(const AlbumClaim&) = delete;
    AlbumClaim& operator=(const AlbumClaim&) = delete;

private:
    AlbumClaim(QString path, QByteArray content) : _path(std::move(path)), _content(std::move(content)) {}

    QString _path;
    QByteArray _content;  // as written: the claim is still ours while the file holds it
};

}  // namespace tonvale
