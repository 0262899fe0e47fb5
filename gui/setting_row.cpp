#include "setting_row.h"

#include "base/number_format.h"
#include "hover_bubble.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace tonvale::gui {

namespace {

// A slider that shows when it has the keyboard's focus, which the style
// does not: a frame in the highlight colour around it.
class FocusMarkedSlider : public QSlider {
public:
    FocusMarkedSlider(Qt::Orientation orientation, QWidget* parent, SettingRow* row)
        : QSlider(orientation, parent)
        , row(row)
    {
    }
    SettingRow* row;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QSlider::paintEvent(event);
        if (!hasFocus())
            return;
        QPainter painter(this);
        QPen pen(palette().color(QPalette::Highlight));
        pen.setWidth(2);
        painter.setPen(pen);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
    }
};

// What a screen reader is given for a setting's slider: its value in the
// setting's own unit and range ("-0.5 dB", -20 to 0), not the slider's
// positions, and a value set there is the setting's.
class SettingSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit SettingSliderAccessible(FocusMarkedSlider* slider)
        : QAccessibleWidget(slider, QAccessible::Slider)
        , _row(slider->row)
    {
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this)
                                                   : QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Value ? _row->spoken_value() : QAccessibleWidget::text(kind);
    }
    QVariant currentValue() const override { return _row->value(); }
    void setCurrentValue(const QVariant& value) override { _row->set_value(value.toDouble()); }
    QVariant maximumValue() const override { return _row->definition.maximum; }
    QVariant minimumValue() const override { return _row->definition.minimum; }
    QVariant minimumStepSize() const override
    {
        return _row->definition.reduction == Reduction::IntegerPart ? 1.0 : std::pow(10.0, -_row->definition.decimals);
    }

private:
    SettingRow* _row;
};

QAccessibleInterface* setting_slider_accessible(const QString&, QObject* object)
{
    auto* slider = dynamic_cast<FocusMarkedSlider*>(object);
    return slider && slider->row ? new SettingSliderAccessible(slider) : nullptr;
}

}  // namespace

SettingRow::SettingRow(SettingDefinition definition_, double initial, QWidget* parent_widget, QGridLayout* grid, int grid_row)
    : QObject(parent_widget), definition(std::move(definition_))
{
    label = new QLabel(definition.label, parent_widget);
    label->setFont(QFont(QStringLiteral("Arial"), 9, QFont::Bold));
    label->setContentsMargins(0, 5, 0, 5);
    tooltip = new ToolTip(label, definition.tooltip);

    static const bool accessible_installed = [] {
        QAccessible::installFactory(setting_slider_accessible);
        return true;
    }();
    (void)accessible_installed;
    slider = new FocusMarkedSlider(Qt::Horizontal, parent_widget, this);
    slider->setFocusPolicy(Qt::StrongFocus);
    slider->setRange(0, SLIDER_STEPS);
    // A screen reader names the slider by its label and reads its value in
    // its unit, not the slider's raw position; the label's bubble is its
    // description too.
    slider->setAccessibleName(accessible_label());
    label->setBuddy(slider);
    label->setAccessibleDescription(definition.tooltip);
    slider->setMinimumWidth(180);
    // One key press moves by one unit of the stored value where the range
    // allows, so the keyboard is as useful as the mouse.
    const double unit = definition.reduction == Reduction::IntegerPart ? 1.0 : std::pow(10.0, -definition.decimals);
    const int step = std::max(1, static_cast<int>(std::lround(SLIDER_STEPS * unit / (definition.maximum - definition.minimum))));
    slider->setSingleStep(step);
    slider->setPageStep(step * 10);

    readout = new QLabel(parent_widget);
    readout->setMinimumWidth(readout->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 8);

    grid->addWidget(label, grid_row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(slider, grid_row, 1);
    grid->addWidget(readout, grid_row, 2, Qt::AlignLeft | Qt::AlignVCenter);

    set_value(initial);
    connect(slider, &QSlider::valueChanged, this, &SettingRow::_on_slider_moved);
}

double SettingRow::reduced_value_at(int position) const
{
    const double raw = definition.minimum + (definition.maximum - definition.minimum) * position / SLIDER_STEPS;
    if (definition.reduction == Reduction::IntegerPart)
        return std::trunc(raw);
    return cformat("%.*f", definition.decimals, raw).toDouble();
}

int SettingRow::_position_of(double value) const
{
    const double fraction = (value - definition.minimum) / (definition.maximum - definition.minimum);
    return std::clamp(static_cast<int>(std::lround(fraction * SLIDER_STEPS)), 0, SLIDER_STEPS);
}

void SettingRow::set_value(double value)
{
    _value = value;
    {
        const QSignalBlocker quiet(slider);
        slider->setValue(_position_of(value));
    }
    _show_value();
}

void SettingRow::_on_slider_moved(int position)
{
    _value = reduced_value_at(position);
    _show_value();
}

void SettingRow::_show_value()
{
    readout->setText(value_text());
    slider->setAccessibleDescription(spoken_value());
    QAccessibleValueChangeEvent changed(slider, _value);
    QAccessible::updateAccessibility(&changed);
    emit value_changed(_value);
}

QString SettingRow::unit() const
{
    // "Target True Peak (dB)": the unit stands in brackets at the end.
    const QString& text = definition.label;
    if (!text.endsWith(QLatin1Char(')')) || !text.contains(QLatin1Char('(')))
        return QString();
    return text.section(QLatin1Char('('), -1).chopped(1);
}

QString SettingRow::spoken_value() const
{
    const QString unit = this->unit();
    return unit.isEmpty() ? value_text() : value_text() + QLatin1Char(' ') + unit;
}

QString SettingRow::accessible_label() const
{
    const QString& text = definition.label;
    return unit().isEmpty() ? text : text.section(QStringLiteral(" ("), 0, 0);
}

QString SettingRow::value_text() const
{
    if (definition.reduction == Reduction::IntegerPart)
        return QString::number(static_cast<long long>(std::trunc(_value)));
    return shortest_number(_value);
}

}  // namespace tonvale::gui
