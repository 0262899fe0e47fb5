#include "loudness_chart.h"

#include "base/number_format.h"
#include "dialogs.h"
#include "remembered.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QResizeEvent>
#include <QWheelEvent>
#include <QScrollBar>
#include <QCoreApplication>
#include <QDir>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QLineSeries>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tonvale::gui {

namespace {

// Tracks share the pane's height up to twelve of them; more scroll. A
// track never gets less than the smallest height, nor more than the
// largest, at which its four bars are read as bars.
constexpr int TRACKS_IN_VIEW = 12;
constexpr int SMALLEST_TRACK_HEIGHT = 14;
constexpr int LARGEST_TRACK_HEIGHT = 60;
constexpr int CHART_FRAME_HEIGHT = 70;
constexpr int NAME_WIDTH = 170;
// The saved picture has room for whole names.
constexpr int SAVED_NAME_WIDTH = 360;
constexpr int SAVED_TRACK_HEIGHT = 84;

constexpr QRgb LUFS_BEFORE = 0x9ec5e8;
constexpr QRgb LUFS_AFTER = 0x1f5fa8;
constexpr QRgb TP_BEFORE = 0xf4c08a;
constexpr QRgb TP_AFTER = 0xd06a10;
constexpr QRgb CEILING = 0xe00000;

}  // namespace

LoudnessChart::LoudnessChart(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    note = new QLabel(QStringLiteral("The chart appears when a run completes."), this);
    note->setWordWrap(true);
    layout->addWidget(note);

    _chart = new QChart;
    // The pane is narrow: its legend is a line of its own below the chart.
    _chart->legend()->hide();
    _chart->setMargins(QMargins(4, 4, 4, 4));
    _view = new QChartView(_chart);
    _view->setAccessibleName(QStringLiteral("Loudness chart"));
    _view->setRenderHint(QPainter::Antialiasing);
    _view->viewport()->installEventFilter(this);
    _scroll = new QScrollArea(this);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setWidget(_view);
    layout->addWidget(_scroll, 1);
    _scroll->viewport()->installEventFilter(this);

    auto* buttons = new QHBoxLayout;
    save_button = new QPushButton(QStringLiteral("Save Chart..."), this);
    save_button->setEnabled(false);
    legend = new QLabel(this);
    legend->setTextFormat(Qt::RichText);
    _show_legend(false);
    buttons->addWidget(legend);
    buttons->addStretch(1);
    buttons->addWidget(save_button);
    layout->addLayout(buttons);
    connect(save_button, &QPushButton::clicked, this, &LoudnessChart::save_chart);
    _view->setMinimumHeight(_chart_height());
}

QString LoudnessChart::chart_title(const ProcessingSummary& summary)
{
    if (summary.planned)
        return cformat("Planned target %.1f LUFS · spread %.2f → %.2f LU · nothing written", summary.target_lufs,
                       summary.std_before, summary.std_after);
    return cformat("Unified target %.1f LUFS · spread %.2f → %.2f LU", summary.target_lufs, summary.std_before,
                   summary.std_after);
}

int LoudnessChart::track_height() const
{
    const int tracks = _summary ? static_cast<int>(_summary->rows.size()) : 0;
    const int room = _scroll->viewport()->height() - CHART_FRAME_HEIGHT;
    const int shared = room / std::clamp(tracks, 3, TRACKS_IN_VIEW);
    return std::clamp(shared, SMALLEST_TRACK_HEIGHT, LARGEST_TRACK_HEIGHT);
}

int LoudnessChart::_chart_height() const
{
    const int tracks = _summary ? static_cast<int>(_summary->rows.size()) : 0;
    return CHART_FRAME_HEIGHT + track_height() * std::max(tracks, 3);
}

void LoudnessChart::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (_summary && _scroll->viewport()->height() != _shown_height)
        _rebuild();
}

bool LoudnessChart::eventFilter(QObject* watched, QEvent* event)
{
    // Fitted anew to the pane's height whenever it changes, also when the
    // tab comes to the front after the window changed behind it.
    if (watched == _scroll->viewport() && event->type() == QEvent::Resize && _summary
        && _scroll->viewport()->height() != _shown_height)
        QTimer::singleShot(0, this, [this] {
            if (_summary && _scroll->viewport()->height() != _shown_height)
                _rebuild();
        });
    // The chart itself does not scroll: the wheel scrolls the pane.
    if (watched == _view->viewport() && event->type() == QEvent::Wheel) {
        QCoreApplication::sendEvent(_scroll->verticalScrollBar(), event);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void LoudnessChart::_show_legend(bool planned)
{
    const char* after = planned ? "planned" : "after";
    QString text;
    for (const auto& [colour, name] : {std::pair{LUFS_BEFORE, "LUFS before"}, std::pair{LUFS_AFTER, after},
                                       std::pair{TP_BEFORE, "dBTP before"}, std::pair{TP_AFTER, after},
                                       std::pair{CEILING, "ceiling"}})
        text += QStringLiteral("<span style=\"color:%1\">&#9632;</span>&nbsp;%2&nbsp;&nbsp; ")
                    .arg(QColor(colour).name(), QString::fromUtf8(name));
    legend->setText(text);
}

void LoudnessChart::show_summary(const ProcessingSummary& summary, const QString& caption)
{
    _summary = summary;
    _show_legend(summary.planned);
    note->setText(caption);
    note->setVisible(!caption.isEmpty());
    save_button->setEnabled(!summary.rows.empty());
    _rebuild();
    // The chart's figures in words, for those who cannot see its bars.
    QStringList figures{QStringLiteral("Target %1 LUFS, ceiling %2 dBTP.")
                            .arg(QString::number(summary.target_lufs, 'f', 1), QString::number(summary.target_tp_db, 'f', 1))};
    for (const ReportRow& row : summary.rows)
        figures << row.name
                       + (row.measurable ? cformat(": %.1f → %.1f LUFS, true peak %.1f → %.1f dBTP.", row.before_lufs,
                                                   row.after_lufs, row.before_tp_fine, row.after_tp_fine)
                                         : cformat(": not measurable, true peak %.1f → %.1f dBTP.", row.before_tp_fine,
                                                   row.after_tp_fine));
    _view->setAccessibleDescription(figures.join(QLatin1Char('\n')));
}

void LoudnessChart::mark_previous_run()
{
    // Saved only once it is the chart of the last completed run.
    save_button->setEnabled(false);
    if (!_summary)
        return;
    note->setText(QStringLiteral("This chart belongs to the previous completed run; the last run ended "
                                 "without new figures."));
    note->show();
}

void LoudnessChart::mark_list_changed()
{
    save_button->setEnabled(false);
    if (!_summary)
        return;
    note->setText(QStringLiteral("This chart belongs to an earlier run; the list has changed since."));
    note->show();
}

void LoudnessChart::_rebuild()
{
    _chart->removeAllSeries();
    for (QAbstractAxis* axis : _chart->axes()) {
        _chart->removeAxis(axis);
        delete axis;
    }
    _shown_height = _scroll->viewport()->height();
    // A label needs a bar about as tall as its text: a quarter of a track.
    const bool room_for_values = track_height() / 4 >= fontMetrics().height() - 2;
    if (_summary)
        fill_chart(_chart, *_summary, {NAME_WIDTH, room_for_values, track_height(), false});
    _view->setMinimumHeight(_chart_height());
    _view->setMaximumHeight(_chart_height());
}

LoudnessChart::Scale LoudnessChart::decibel_scale(const ProcessingSummary& s)
{
    double lowest = s.target_tp_db;
    auto take = [&lowest](double value) {
        if (std::isfinite(value))
            lowest = std::min(lowest, value);
    };
    for (const ReportRow& row : s.rows) {
        // The meter's floor is no figure: it gets no bar.
        if (row.measurable) {
            take(row.before_lufs);
            take(row.after_lufs);
        }
        take(row.before_tp);
        take(row.after_tp);
    }
    // Room below the lowest bar, on a multiple of the step.
    Scale scale;
    const double span = -(lowest - 2.0);
    scale.step = span > 60.0 ? 10.0 : 5.0;
    scale.lowest = std::floor((lowest - 2.0) / scale.step) * scale.step;
    return scale;
}

void LoudnessChart::fill_chart(QChart* chart, const ProcessingSummary& s, const Look& look)
{
    QChart* const _chart = chart;

    auto* lufs_before = new QBarSet(QStringLiteral("LUFS before"));
    // A plan's figures are what the run would make.
    const QString after = s.planned ? QStringLiteral("planned") : QStringLiteral("after");
    auto* lufs_after = new QBarSet(QStringLiteral("LUFS ") + after);
    auto* tp_before = new QBarSet(QStringLiteral("dBTP before"));
    auto* tp_after = new QBarSet(QStringLiteral("dBTP ") + after);
    lufs_before->setColor(QColor(LUFS_BEFORE));
    lufs_after->setColor(QColor(LUFS_AFTER));
    tp_before->setColor(QColor(TP_BEFORE));
    tp_after->setColor(QColor(TP_AFTER));

    // Horizontal bars are drawn from the bottom up, the groups and the bars
    // within a group alike; the report's first track, and each track's
    // loudness before, belong at the top.
    QStringList names;
    QFont name_font = _chart->font();
    if (look.track_height > 0)
        name_font.setPixelSize(std::clamp(look.track_height - 6, 8, 12));
    const QFontMetrics metrics(name_font);
    // A track the meter could not measure shows no loudness bars (the
    // meter's floor or top is no figure) and says so under its name; a
    // silent one has no true-peak bars either.
    auto bar = [](double value) { return std::isfinite(value) ? value : 0.0; };
    for (auto row = s.rows.rbegin(); row != s.rows.rend(); ++row) {
        const QString name = metrics.elidedText(row->name, Qt::ElideMiddle, look.name_width);
        // The axis draws a label with markup as rich text: the name is
        // escaped there.
        names << (row->measurable ? name : name.toHtmlEscaped() + QStringLiteral("<br>(not measurable)"));
        *lufs_before << (row->measurable ? bar(row->before_lufs) : 0.0);
        *lufs_after << (row->measurable ? bar(row->after_lufs) : 0.0);
        *tp_before << bar(row->before_tp);
        *tp_after << bar(row->after_tp);
    }
    // Two tracks of the same name stay two categories.
    for (int i = 0; i < names.size(); ++i)
        for (int j = i + 1; j < names.size(); ++j)
            if (names[j] == names[i])
                names[j] += QString(j - i, QChar(0x200B));

    auto* bars = new QHorizontalBarSeries;
    bars->append({tp_after, tp_before, lufs_after, lufs_before});
    _chart->legend()->setReverseMarkers(true);
    bars->setBarWidth(0.85);
    // Each bar with its figure, to a tenth, at its end.
    bars->setLabelsVisible(look.value_labels);
    bars->setLabelsFormat(QStringLiteral("@value"));
    bars->setLabelsPrecision(3);
    // Beyond 0 dB, where every bar ends: a column of figures that a short
    // bar cannot cut.
    bars->setLabelsPosition(QAbstractBarSeries::LabelsOutsideEnd);
    for (QBarSet* set : bars->barSets())
        set->setLabelColor(QColor(Qt::black));
    _chart->addSeries(bars);

    auto* tracks = new QBarCategoryAxis;
    tracks->append(names);
    // A name the axis cannot fit in its track it leaves out: every track
    // keeps its name in a font as tall as the track allows.
    if (look.track_height > 0) {
        QFont font = tracks->labelsFont();
        font.setPixelSize(std::clamp(look.track_height - 6, 8, 12));
        tracks->setLabelsFont(font);
    }
    // The names are elided above, in the middle, where they differ least.
    tracks->setTruncateLabels(false);
    _chart->addAxis(tracks, Qt::AlignLeft);
    bars->attachAxis(tracks);

    // Ticks on round values: every 5 dB (10 dB over a wide range) from 0.
    const Scale scale = decibel_scale(s);
    auto* decibels = new QValueAxis;
    // With the figures on the bars, one step past 0 dB gives those of the
    // short bars near it room to be read.
    const double highest = look.value_labels ? scale.step : 0.0;
    decibels->setRange(scale.lowest, highest);
    decibels->setTickCount(static_cast<int>(std::lround((highest - scale.lowest) / scale.step)) + 1);
    decibels->setLabelFormat(QStringLiteral("%.0f"));
    if (look.axis_title)
        decibels->setTitleText(QStringLiteral("dB (LUFS / dBTP)"));
    _chart->addAxis(decibels, Qt::AlignBottom);
    bars->attachAxis(decibels);

    auto* ceiling = new QLineSeries;
    ceiling->setName(QStringLiteral("ceiling ") + shortest_number(s.target_tp_db));
    ceiling->append(s.target_tp_db, -0.5);
    ceiling->append(s.target_tp_db, static_cast<double>(names.size()) - 0.5);
    QPen pen{QColor(CEILING)};
    pen.setWidth(2);
    pen.setStyle(Qt::DashLine);
    ceiling->setPen(pen);
    _chart->addSeries(ceiling);
    ceiling->attachAxis(decibels);
    auto* ceiling_rows = new QValueAxis;
    ceiling_rows->setRange(-0.5, static_cast<double>(names.size()) - 0.5);
    ceiling_rows->setVisible(false);
    _chart->addAxis(ceiling_rows, Qt::AlignRight);
    ceiling->attachAxis(ceiling_rows);

    _chart->setTitle(chart_title(s));
}

std::optional<QString> LoudnessChart::save_png(const QString& path) const
{
    if (!_summary)
        return QStringLiteral("there is no chart yet");
    // Drawn anew at a size of its own, so the picture does not depend on
    // the size of the pane.
    QChartView view;
    auto* chart = new QChart;
    chart->legend()->setAlignment(Qt::AlignTop);
    fill_chart(chart, *_summary, {SAVED_NAME_WIDTH, true});
    view.setChart(chart);
    view.setRenderHint(QPainter::Antialiasing);
    const int tracks = static_cast<int>(_summary->rows.size());
    view.resize(1000 + SAVED_NAME_WIDTH - NAME_WIDTH, CHART_FRAME_HEIGHT + 40 + SAVED_TRACK_HEIGHT * std::max(tracks, 3));
    const QPixmap picture = view.grab();
    if (!picture.save(path, "PNG"))
        return QStringLiteral("could not write %1").arg(QDir::toNativeSeparators(path));
    return std::nullopt;
}

void LoudnessChart::save_chart()
{
    const QString path = dialogs().save_file(window(), QStringLiteral("Save Chart"),
                                             remembered_folder(QStringLiteral("chart"), QDir::homePath()),
                                             QStringLiteral("loudness.png"), QStringLiteral("PNG images (*.png)"),
                                             QStringLiteral("png"));
    if (path.isEmpty())
        return;
    remember_folder(QStringLiteral("chart"), path);
    if (const auto error = save_png(path))
        dialogs().error(window(), QStringLiteral("Save Error"), QStringLiteral("Could not save the chart:\n") + *error);
}

}  // namespace tonvale::gui
