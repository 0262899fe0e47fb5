/*
 * Feeds made-up run summaries to LoudnessChart and checks the axes, scrolling and names it
 * produces. summary_of derives the levels from the track index, so a test can work out the
 * quietest value itself. The charts filled through fill_chart need no window, while the scrolling
 * test goes through show_summary in a shown window, where heights and scroll ranges come from the
 * real layout.
 */
#include "loudness_chart.h"

#include "support/scoped_environment.h"
#include "tonvale_gui.h"
#include "window_fixtures.h"

#include <gtest/gtest.h>

#include <QBarCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QHorizontalBarSeries>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QValueAxis>
#include <QWheelEvent>

#include <cmath>

using namespace tonvale;
using namespace tonvale::gui;
using namespace tonvale::gui::testing;

namespace {

// Track i starts at -20 - 1.7 * i LUFS, so 12 tracks reach down to -38.7 and 30 down to -69.3. A
// long_name replaces the name of the first row only.
ProcessingSummary summary_of(int tracks, const QString& long_name = QString())
{
    ProcessingSummary summary;
    summary.target_lufs = -9.3;
    summary.target_tp_db = -0.5;
    for (int i = 0; i < tracks; ++i) {
        ReportRow row;
        row.name = i == 0 && !long_name.isEmpty() ? long_name : QStringLiteral("%1 - Track.wav").arg(i + 1, 2, 10, QLatin1Char('0'));
        row.before_lufs = -20.0 - 1.7 * i;
        row.after_lufs = -9.3;
        row.before_tp = -10.0 - 1.3 * i;
        row.after_tp = -0.6;
        row.saved = true;
        summary.rows.push_back(row);
    }
    return summary;
}

// Gives null when the chart has no horizontal value axis, so callers assert the result before
// using it.
QValueAxis* decibel_axis(QChart* chart)
{
    for (QAbstractAxis* axis : chart->axes(Qt::Horizontal))
        if (auto* values = qobject_cast<QValueAxis*>(axis))
            return values;
    return nullptr;
}

}  // namespace

// The decibel axis's ticks sit on round values, so that each label reads
// what lies under it.
TEST(LoudnessChart, TicksSitOnRoundValues)
{
    for (const int tracks : {1, 12, 30}) {
        SCOPED_TRACE(tracks);
        QChart chart;
        LoudnessChart::fill_chart(&chart, summary_of(tracks), {});
        QValueAxis* axis = decibel_axis(&chart);
        ASSERT_TRUE(axis);
        // tickCount includes both ends, so n ticks span n - 1 steps: -40 to 0 with 9 ticks gives
        // 5.
        const double step = (axis->max() - axis->min()) / (axis->tickCount() - 1);
        for (int i = 0; i < axis->tickCount(); ++i) {
            const double tick = axis->min() + i * step;
            // Exact comparison works here because multiples of 5 are exact in a double, and a
            // negative one leaves -0.0, which equals 0.0.
            EXPECT_EQ(std::fmod(tick, 5.0), 0.0) << tick;
        }
        EXPECT_LE(axis->min(), -20.0 - 1.7 * (tracks - 1));
    }
}

// In the window's own size twelve tracks are all in view, each with its
// name; more scroll, with the mouse wheel too. The saved picture keeps a
// long name whole.
TEST(LoudnessChart, TwelveTracksInViewMoreScrollAndThePictureKeepsNames)
{
    QTemporaryDir program_dir;
    tonvale::testing::ScopedProgramDirectory scoped(program_dir.path());
    TonvaleGUI window({{}, 4});
    window.resize(1000, 750);
    window.show();
    ui(window).log_tabs->setCurrentIndex(1);
    LoudnessChart* chart = ui(window).loudness_chart;
    chart->show_summary(summary_of(12));
    // Handling the first batch of layout events can post more, so a second pass runs before
    // heights are measured.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_LE(chart->chart_view()->height(), chart->scroll_area()->viewport()->height());
    auto* tracks = qobject_cast<QBarCategoryAxis*>(chart->chart()->axes(Qt::Vertical).value(0));
    ASSERT_TRUE(tracks);
    EXPECT_EQ(tracks->count(), 12);
    EXPECT_GE(chart->track_height(), tracks->labelsFont().pixelSize()) << "room for every name";

    chart->show_summary(summary_of(30));
    QCoreApplication::processEvents();
    QScrollBar* bar = chart->scroll_area()->verticalScrollBar();
    // Without a range to scroll, the wheel check below could not show movement.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
    // An angle delta of -120 is one wheel notch downwards. It goes to the chart view, not to the
    // scroll area around it, so the bar moves only if the wheel gets through.
    QWheelEvent wheel(QPointF(50, 50), chart->chart_view()->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(0, 0),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(chart->chart_view()->viewport(), &wheel);
    EXPECT_GT(bar->value(), 0);

    const QString long_name = QStringLiteral("01 - Overture for the Morning That Never Quite Arrives.wav");
    QChart saved;
    LoudnessChart::fill_chart(&saved, summary_of(3, long_name), {360, true});
    auto* names = qobject_cast<QBarCategoryAxis*>(saved.axes(Qt::Vertical).value(0));
    ASSERT_TRUE(names);
    // The categories are the label texts themselves, so a shortened name would not be found.
    EXPECT_TRUE(names->categories().contains(long_name)) << names->categories().join(" | ").toStdString();
}
