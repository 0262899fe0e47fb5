#include "run/run_progress_tracker.h"

#include <gtest/gtest.h>

using namespace tonvale;

namespace {

ProgressEvent stage(RunStage stage, int total, int iteration = 0)
{
    ProgressEvent event;
    event.stage = stage;
    event.total = total;
    event.iteration = iteration;
    return event;
}

ProgressEvent file(RunStage stage, int done, int total, const QString& path, int iteration = 0)
{
    // The parameter named stage hides the function of that name, hence the leading colons.
    ProgressEvent event = ::stage(stage, total, iteration);
    event.kind = ProgressEvent::Kind::FileFinished;
    event.done = done;
    event.file = path;
    return event;
}

}  // namespace

// A run's events add up to a fraction that only goes forward (more
// iterations than planned hold it, never take it back) and is whole only at
// the end; the line names the stage, the count and the last file.
TEST(RunProgressTracker, ForwardOnlyAndWholeAtTheEnd)
{
    RunProgressTracker tracker({.conversion = false, .trimming = false, .alac = false, .cd = false});
    EXPECT_EQ(tracker.status_line(), QString());
    std::vector<ProgressEvent> events{stage(RunStage::Analysis, 2), file(RunStage::Analysis, 1, 2, "/a/01 One.wav"),
                                      file(RunStage::Analysis, 2, 2, "/a/02 Two.wav")};
    for (int iteration = 1; iteration <= 4; ++iteration) {
        events.push_back(stage(RunStage::Iteration, 2, iteration));
        events.push_back(file(RunStage::Iteration, 1, 2, "/a/02 Two.wav", iteration));
        events.push_back(file(RunStage::Iteration, 2, 2, "/a/01 One.wav", iteration));
    }
    events.push_back(stage(RunStage::Saving, 2));
    events.push_back(file(RunStage::Saving, 1, 2, "/a/01 One.wav"));
    double last = 0.0;
    double seconds = 0.0;
    for (const ProgressEvent& event : events) {
        // Each event comes one second after the one before; the 17 events end at 17.0.
        tracker.take(event, seconds += 1.0);
        EXPECT_GE(tracker.fraction(), last);
        EXPECT_LT(tracker.fraction(), 1.0);
        last = tracker.fraction();
    }
    EXPECT_GT(last, 0.8);
    EXPECT_TRUE(tracker.status_line().startsWith(QStringLiteral("Saving 1/2 · about ")))
        << tracker.status_line().toStdString();
    // Only the file's name is shown, not the folder /a in front of it.
    EXPECT_TRUE(tracker.status_line().endsWith(QStringLiteral(" left · 01 One.wav")))
        << tracker.status_line().toStdString();
    tracker.finish();
    EXPECT_EQ(tracker.fraction(), 1.0);

    // Seconds go up to a multiple of five (41 gives 45, not the nearer 40), while 200 s, or 3.33
    // min, is shown as 3.
    EXPECT_EQ(RunProgressTracker::time_left_text(3.0), QStringLiteral("about 5 s left"));
    EXPECT_EQ(RunProgressTracker::time_left_text(41.0), QStringLiteral("about 45 s left"));
    EXPECT_EQ(RunProgressTracker::time_left_text(200.0), QStringLiteral("about 3 min left"));
}

// The ALAC and CD copies are made side by side: each keeps its own count,
// the status line shows both, and the bar takes the files of either and
// never goes back; the stage after them ends both.
TEST(RunProgressTracker, CopiesSideBySideEachKeepTheirCount)
{
    RunProgressTracker tracker({.conversion = false, .trimming = false, .alac = true, .cd = true});
    const std::vector<ProgressEvent> events{
        stage(RunStage::Analysis, 2), file(RunStage::Analysis, 2, 2, "/a/02 Two.wav"), stage(RunStage::Saving, 2),
        file(RunStage::Saving, 2, 2, "/a/02 Two.wav"), stage(RunStage::Alac, 2), stage(RunStage::Cd, 2),
        file(RunStage::Cd, 1, 2, "/a/01 One.wav"), file(RunStage::Cd, 2, 2, "/a/02 Two.wav"),
        file(RunStage::Alac, 1, 2, "/a/02 Two.wav")};
    double last = 0.0;
    for (const ProgressEvent& event : events) {
        tracker.take(event, 1.0);
        EXPECT_GE(tracker.fraction(), last);
        last = tracker.fraction();
    }
    EXPECT_TRUE(tracker.status_line().startsWith(QStringLiteral("ALAC 1/2 · CD copies 2/2 · ")))
        << tracker.status_line().toStdString();
    const double both_under_way = tracker.fraction();
    tracker.take(file(RunStage::Alac, 2, 2, "/a/01 One.wav"), 2.0);
    EXPECT_GT(tracker.fraction(), both_under_way) << "the ALAC pass's last file counts after the CD copies ended";
    tracker.take(stage(RunStage::Alac, 2), 3.0);
    EXPECT_TRUE(tracker.status_line().startsWith(QStringLiteral("ALAC 0/2"))) << "a stage begun again ends the two";
}
