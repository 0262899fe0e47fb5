#include "run/album_record.h"
#include "run/library_run.h"

#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <mutex>

using namespace tonvale;
using namespace tonvale::testing;

namespace {

// A library host that keeps the lines and, as an album starts, does what
// the test asks: the moment between the record's look at the inputs and the
// run's reading of them.
class ScriptedLibraryHost : public LibraryHost {
public:
    std::function<void(const LibraryAlbum&)> on_start;
    QStringList lines;

    void say(const QString& line) override
    {
        const std::lock_guard lock(_mutex);
        lines << line;
    }
    void album_log(const QString&) override {}
    void album_started(int, int, const LibraryAlbum& album) override
    {
        if (on_start)
            on_start(album);
    }
    void album_progress(int, const ProgressEvent&) override {}
    bool cancel_requested() const override { return false; }

private:
    std::mutex _mutex;
};

}  // namespace

// An input replaced while its album runs leaves outputs made from the old
// file: the record must not vouch for them as the new file's.
TEST(LibraryRun, AnInputReplacedWhileItsAlbumRunsMakesTheAlbumRunAgain)
{
    QTemporaryDir root;
    const QDir library(root.path());
    ASSERT_TRUE(library.mkpath(QStringLiteral("Album")));
    const QString a = library.filePath(QStringLiteral("Album/a.wav"));
    const QString b = library.filePath(QStringLiteral("Album/b.wav"));
    ASSERT_TRUE(write_sine_wav(a, {.peak_dbfs = -12, .seconds = 1}));
    ASSERT_TRUE(write_sine_wav(b, {.peak_dbfs = -20, .seconds = 1}));

    LibraryRunOptions options;
    options.run.alac_conversion = false;
    options.run.cd_format = false;
    options.run.save_log = false;
    const LibraryScan scan = find_library_albums(root.path());
    ASSERT_EQ(scan.albums.size(), 1u);

    ScriptedLibraryHost host;
    host.on_start = [&](const LibraryAlbum&) {
        ASSERT_TRUE(write_sine_wav(b, {.peak_dbfs = -6, .seconds = 1.5}));
    };
    const LibraryOutcome first = run_library(scan, options, host);
    EXPECT_EQ(first.written, QStringList{QStringLiteral("Album")}) << host.lines.join('\n').toStdString();
    EXPECT_TRUE(host.lines.contains(QStringLiteral("  An input changed while the album ran: it runs again next time")))
        << host.lines.join('\n').toStdString();

    const RecordCheck check = check_album_record(find_library_albums(root.path()).albums.at(0), album_run_settings(options.run));
    EXPECT_FALSE(check.up_to_date);
    EXPECT_EQ(check.why, QStringLiteral("its files changed"));

    // Run again with nothing changing under it, it holds.
    ScriptedLibraryHost quiet;
    run_library(find_library_albums(root.path()), options, quiet);
    EXPECT_TRUE(check_album_record(find_library_albums(root.path()).albums.at(0), album_run_settings(options.run)).up_to_date)
        << quiet.lines.join('\n').toStdString();
}
