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

    // The figures of a completed run; `caption`, when given, is shown above
    // the chart (whose run it is).
    void show_summary(const ProcessingSummary& summary, const QString& caption = QString());
    // A run began, or ended without figures: the chart shown, if any, is
    // an older one, and is not offered for saving.
    void mark_previous_run();
    // The list has changed since the chart's run: it no longer describes it.
    void mark_list_changed();

    // Writes the chart as a PNG; the error text when it cannot.
    std::optional<QString> save_png(const QString& path) const;
    void save_chart();

    const std::optional<ProcessingSummary>& summary() const { return _summary; }
    QChart* chart() const { return _chart; }

    QLabel* note;
    QLabel* legend;  // the colours' line below the chart
    QPushButton* save_button;

    static QString chart_title(const ProcessingSummary& summary);
    // How a chart is drawn: the room for the names, and whether the bars
    // carry their values (only where a bar is tall enough for its text).
    struct Look {
        int name_width = 170;
        bool value_labels = true;
        int track_height = 0;  // pixels a track's names may take; 0: the font's own
        bool axis_title = true;  // the pane's legend line says what the axis holds
    };
    // Series, axes and title of a summary into an empty chart.
    static void fill_chart(QChart* chart, const ProcessingSummary& summary, const Look& look);
    // The decibel axis's range and tick step: round values from 0 down.
    struct Scale {
        double lowest = 0.0;
        double step = 5.0;
    };
    static Scale decibel_scale(const ProcessingSummary& summary);
    // The height of a track's bars: twelve fit the pane, more scroll.
    int track_height() const;

    QScrollArea* scroll_area() const { return _scroll; }
    QChartView* chart_view() const { return _view; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _rebuild();
    void _show_legend(bool planned);
    int _chart_height() const;
    int _shown_height = 0;  // the pane's height the chart was last fitted to

    std::optional<ProcessingSummary> _summary;
    QChart* _chart;
    QChartView* _view;
    QScrollArea* _scroll;
};

}  // namespace tonvale::gui
