#pragma once

#include "engine/processing_report.h"

#include <QWidget>

#include <optional>

class QChart;
class QChartView;
class QLabel;
class QPushButton;
class QScrollArea;

namespace tonvale::gui {

// The "Loudness" tab: one bar group per track in the report's order, with
// the integrated loudness and the true peak before and after, the ceiling as
// a line, and the album figures in the title.
class LoudnessChart : public QWidget {
    Q_OBJECT
public:
    explicit LoudnessChart(QWidget* parent = nullptr);

    // The figures of a completed run.
    void show_summary(const ProcessingSummary& summary);
    // A run began, or ended without figures: the chart shown, if any, is
    // an older one, and is not offered for saving.
    void mark_previous_run();

    // Writes the chart as a PNG; the error text when it cannot.
    std::optional<QString> save_png(const QString& path) const;
    void save_chart();

    const std::optional<ProcessingSummary>& summary() const { return _summary; }
    QChart* chart() const { return _chart; }

    QLabel* note;
    QPushButton* save_button;

    static QString chart_title(const ProcessingSummary& summary);
    // Series, axes and title of a summary into an empty chart.
    static void fill_chart(QChart* chart, const ProcessingSummary& summary);

private:
    void _rebuild();
    int _chart_height() const;

    std::optional<ProcessingSummary> _summary;
    QChart* _chart;
    QChartView* _view;
    QScrollArea* _scroll;
};

}  // namespace tonvale::gui
