/*
 * Checks that printed text reaches the CaptureSink installed by a ScopedOutputSink, with lines
 * from several threads kept whole and nested scopes kept apart.
 */
#include "base/output_sink.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <thread>
#include <vector>

using namespace tonvale;

TEST(OutputSink, LinesFromManyThreadsArriveWhole)
{
    auto capture = std::make_shared<CaptureSink>();
    ScopedOutputSink scope(capture);

    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; ++i)
                print_line(QStringLiteral("thread %1 line %2 ").arg(t).arg(i) + QString(40, QLatin1Char('x')));
        });
    // Every thread must have ended before the text is read, or lines could still be missing.
    for (auto& thread : threads)
        thread.join();

    // A torn or merged line would change the count of 8 * 200 = 1600, or lose its prefix or its
    // tail.
    const QStringList lines = capture->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), THREADS * LINES);
    for (const QString& line : lines)
        ASSERT_TRUE(line.endsWith(QString(40, QLatin1Char('x'))) && line.startsWith(QLatin1String("thread ")))
            << line.toStdString();
}

TEST(OutputSink, ScopedSinkPutsThePreviousOneBack)
{
    auto outer = std::make_shared<CaptureSink>();
    ScopedOutputSink outer_scope(outer);
    {
        auto inner = std::make_shared<CaptureSink>();
        ScopedOutputSink inner_scope(inner);
        print_text(QStringLiteral("Testing conversion capability... "));
        print_line(QStringLiteral("OK"));
        EXPECT_EQ(inner->text(), QStringLiteral("Testing conversion capability... OK\n"));
    }
    // The inner scope ended with the block above, so this line goes to outer.
    print_line(QStringLiteral("after"));
    EXPECT_EQ(outer->text(), QStringLiteral("after\n"));
}
