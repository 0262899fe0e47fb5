#pragma once

#include <QObject>
#include <QString>

class QGridLayout;
class QLabel;
class QSlider;

namespace tonvale::gui {

class ToolTip;

// How a slider position becomes the stored value.
enum class Reduction {
    Decimals,     // rounded to `decimals` places (exact value, ties to even)
    IntegerPart,  // the fraction dropped; shown without a decimal point
};

struct SettingDefinition {
    QString label;
    double minimum = 0.0;
    double maximum = 1.0;
    Reduction reduction = Reduction::Decimals;
    int decimals = 1;
    QString tooltip;
};

// One row of the settings panel: the label with its bubble, a slider over the
// setting's range and the read-out of the stored value. The slider is
// continuous for the user (SLIDER_STEPS fine steps); the value it stores is
// reduced as the row's definition says. A value set from elsewhere moves the slider as
// near as its range allows but is kept as given.
class SettingRow : public QObject {
    Q_OBJECT
public:
    static constexpr int SLIDER_STEPS = 2000;

    SettingRow(SettingDefinition definition, double initial, QWidget* parent_widget, QGridLayout* grid, int grid_row);

    double value() const { return _value; }
    void set_value(double value);

    // The value as the read-out shows it: "-0.5", "-50.0", "10".
    QString value_text() const;
    // The unit of the label's brackets ("dB", "s"), empty without one; the
    // label without them.
    QString unit() const;
    QString accessible_label() const;
    // The value with its unit, as a screen reader says it: "-0.5 dB".
    QString spoken_value() const;
    // The value a slider position stands for, reduced.
    double reduced_value_at(int position) const;

    const SettingDefinition definition;
    QLabel* label;
    QSlider* slider;
    QLabel* readout;
    ToolTip* tooltip;

signals:
    void value_changed(double value);

private:
    void _on_slider_moved(int position);
    // The read-out and the slider's spoken value, after any change.
    void _show_value();
    int _position_of(double value) const;

    double _value = 0.0;
};

}  // namespace tonvale::gui
