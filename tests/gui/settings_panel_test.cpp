/*
 * Checks how settings move between sliders, read-outs, resets and assistive technology. Tests on a
 * bare SettingsPanel cover values and defaults; those on a whole TonvaleGUI cover the reset
 * question, spoken names, Tab order and the look of focus. A slider move stores a reduced value,
 * while set_value and set_settings keep what they are given, even beyond the slider's range, and
 * much of what is expected here follows from that difference.
 */
#include "settings_panel.h"

#include "file_list_panel.h"
#include "hover_bubble.h"
#include "setting_row.h"
#include "support/scoped_environment.h"
#include "tonvale_gui.h"
#include "window_fixtures.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QScrollBar>
#include <QSplitter>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QLabel>
#include <QSlider>

#include <cmath>

using namespace tonvale;
using namespace tonvale::gui;
using namespace tonvale::gui::testing;

namespace {

// The position whose raw value is nearest `raw`.
int position_for(const SettingRow& row, double raw)
{
    // Maps the range linearly onto the slider's steps. For the target true peak, from -20 to 0, a
    // raw -6.0 lies 14/20 of the way, at 0.7 of SLIDER_STEPS. The definition's minimum and maximum
    // must differ, or this divides by zero.
    return static_cast<int>(std::lround((raw - row.definition.minimum) / (row.definition.maximum - row.definition.minimum)
                                        * SettingRow::SLIDER_STEPS));
}

TEST(SettingsPanel, SliderMovesStoreTheReducedValueAndTheReadOutShowsIt)
{
    SettingsPanel panel(4);
    // Whole-number settings drop the fraction, so 12.97 is stored as 12 and 59.9 as 59. The others
    // round to their own step: -0.4567 to -0.5, 0.01234 to 0.012, and the silence threshold to
    // whole decibels, -61.7 to -62.0.
    struct Case {
        SettingRow* row;
        double raw;        // where the user lets go
        double stored;
        const char* shown;
    } cases[] = {
        {panel.var_target_tp, -0.4567, -0.5, "-0.5"},
        {panel.var_target_tp, -1.27, -1.3, "-1.3"},
        {panel.var_target_tp, -6.0, -6.0, "-6.0"},  // as a settings file or the command line may set it
        {panel.var_target_tp, 0.0, 0.0, "0.0"},
        {panel.var_max_iter, 12.97, 12, "12"},
        {panel.var_max_workers, 16.0, 16, "16"},
        {panel.var_tp_convergence, 0.01234, 0.012, "0.012"},
        {panel.var_silence_threshold, -50.4, -50.0, "-50.0"},
        {panel.var_silence_threshold, -61.7, -62.0, "-62.0"},
        {panel.var_min_duration, 0.0537, 0.05, "0.05"},
        {panel.var_head_keep, 2.46, 2.5, "2.5"},
        {panel.var_tail_keep, 5.0, 5.0, "5.0"},
        {panel.var_frame_length, 0.2349, 0.23, "0.23"},
        {panel.var_check_timeout, 59.9, 59, "59"},
        {panel.var_true_peak_timeout, 10.0, 10, "10"},
        {panel.var_alac_timeout, 299.8, 299, "299"},
    };
    for (const Case& c : cases) {
        c.row->slider->setValue(position_for(*c.row, c.raw));
        // EXPECT_DOUBLE_EQ allows a few units in the last place, which decimal steps such as 0.1
        // need in binary.
        EXPECT_DOUBLE_EQ(c.row->value(), c.stored) << c.row->definition.label.toStdString() << " at " << c.raw;
        EXPECT_EQ(c.row->readout->text(), QString::fromLatin1(c.shown)) << c.row->definition.label.toStdString();
    }
    // A ceiling the command line and the settings file accept stays as it
    // is, and one arrow press moves it by 0.1 dB.
    panel.var_target_tp->set_value(-6.0);
    EXPECT_DOUBLE_EQ(panel.var_target_tp->value(), -6.0);
    // The same action an arrow key triggers on a slider. It has to step from the stored -6.0 and
    // not from a value rounded to some slider position.
    panel.var_target_tp->slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_DOUBLE_EQ(panel.var_target_tp->value(), -5.9);
    // Every position of the target true peak stores one decimal at most.
    for (int position = 0; position <= SettingRow::SLIDER_STEPS; position += 7) {
        // Asks for the value at a position without moving the slider. Steps of 7 take a sample
        // across the whole range.
        const double value = panel.var_target_tp->reduced_value_at(position);
        EXPECT_DOUBLE_EQ(value, std::round(value * 10) / 10) << position;
    }
    // These two rows have not moved since the table, so they still hold what its cases stored, 12
    // and 5.0.
    const PanelSettings read = panel.settings();
    EXPECT_EQ(read.max_iter, 12);
    EXPECT_DOUBLE_EQ(read.tail_keep, 5.0);
}

TEST(SettingsPanel, WorkerDefaultFollowsTheProcessorsAndMayLieBeyondTheSlider)
{
    // From 8 processors up the cases expect half of them, while 2 processors still give 2 workers.
    struct Case {
        int processors;
        const char* shown;
    } cases[] = {{2, "2"}, {8, "4"}, {20, "10"}, {40, "20"}};
    for (const Case& c : cases) {
        SettingsPanel panel(c.processors);
        EXPECT_EQ(panel.var_max_workers->readout->text(), QString::fromLatin1(c.shown)) << c.processors;
    }
    SettingsPanel panel(40);
    // The default of 20 is more than the slider can show, so its handle rests at the far end while
    // the value stays 20.
    EXPECT_EQ(panel.var_max_workers->slider->value(), SettingRow::SLIDER_STEPS);
    // Moving the slider gives up the 20 for a value within its range. Only the reset below brings
    // back the default.
    panel.var_max_workers->slider->setValue(0);
    EXPECT_EQ(panel.var_max_workers->value(), 1);
    panel.reset_processing_settings();
    EXPECT_EQ(panel.var_max_workers->value(), 20);

    // A value from elsewhere keeps what it is, wherever the slider can go.
    panel.var_alac_timeout->set_value(900);
    EXPECT_EQ(panel.var_alac_timeout->readout->text(), "900");
    // The handle stops at its last position, and the read-out alone tells the real value.
    EXPECT_EQ(panel.var_alac_timeout->slider->value(), SettingRow::SLIDER_STEPS);
    panel.var_head_keep->set_value(-1.25);
    // Both decimals are shown, although a move of this slider would store only one, as 2.46 became
    // 2.5 above.
    EXPECT_EQ(panel.var_head_keep->readout->text(), "-1.25");
}

TEST(SettingsPanel, GroupResetsTouchOnlyTheirGroup)
{
    SettingsPanel panel(8);
    // Each of the three groups gets at least one value off its default, so a reset that reaches
    // too far changes something the comparison sees.
    PanelSettings changed = panel.settings();
    changed.target_tp = -1.7;
    changed.max_workers = 9;
    changed.silence_threshold = -30.0;
    changed.frame_length = 0.3;
    changed.check_timeout = 50;
    changed.alac_timeout = 200;
    panel.set_settings(changed);

    panel.reset_timeout_button->click();
    // expected follows the panel through the three resets, with one group returned to its defaults
    // at a time.
    PanelSettings expected = changed;
    expected.check_timeout = 10;
    expected.true_peak_timeout = 30;
    expected.alac_timeout = 120;
    EXPECT_EQ(panel.settings(), expected);

    panel.reset_silence_button->click();
    expected.silence_threshold = -50.0;
    expected.frame_length = 0.1;
    EXPECT_EQ(panel.settings(), expected);

    panel.reset_processing_button->click();
    EXPECT_EQ(panel.settings(), panel.default_settings());
    // With 8 processors the reset returns to 4 workers, the default worked out for this panel.
    EXPECT_EQ(panel.settings().max_workers, 4);
}

TEST(SettingsPanel, ResetToDefaultsAsksFirstAndLeavesTheOptionsAlone)
{
    ScriptedDialogs dialogs;
    TonvaleGUI window({{}, 8});
    // Start-up messages must be in the log before log_before is taken, or they would look like
    // output of the refused reset.
    window.process_log_queue();
    PanelSettings changed = ui(window).settings_panel->settings();
    changed.target_tp = -1.2;
    changed.min_duration = 0.3;
    changed.true_peak_timeout = 99;
    ui(window).settings_panel->set_settings(changed);
    // Differs from its state after the reset only if the reset touches the options, which are not
    // part of PanelSettings.
    ui(window).option_cd_format->setChecked(false);
    const QString log_before = ui(window).log_text->toPlainText();

    // Each question takes one answer off the queue. This one is a no, after which neither the
    // panel nor the log may change.
    dialogs.yes_no = {false};
    ui(window).reset_action->trigger();
    window.process_log_queue();
    EXPECT_EQ(ui(window).settings_panel->settings(), changed);
    EXPECT_EQ(ui(window).log_text->toPlainText(), log_before);

    dialogs.yes_no = {true};
    ui(window).reset_action->trigger();
    window.process_log_queue();
    EXPECT_EQ(ui(window).settings_panel->settings(), ui(window).settings_panel->default_settings());
    EXPECT_FALSE(ui(window).option_cd_format->isChecked());
    EXPECT_TRUE(ui(window).log_text->toPlainText().endsWith("Settings reset to default values.\n"));
    // Comparing the whole list also shows that no further dialog came up, such as a second
    // confirmation.
    EXPECT_EQ(dialogs.shown, (QStringList{"question|Reset Settings|Reset all settings to default values?",
                                          "question|Reset Settings|Reset all settings to default values?"}));
}

TEST(SettingsPanel, LabelBubbleShowsAtOnceAndGoesWithThePointer)
{
    SettingsPanel panel(4);
    panel.show();
    ToolTip* tip = panel.var_tail_keep->tooltip;
    // sendEvent delivers the event before it returns, so the bubble can be checked without a real
    // pointer or any waiting.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(panel.var_tail_keep->label, &enter);
    // Fatal, because the window is dereferenced on the next lines.
    ASSERT_TRUE(tip->tooltip_window);
    EXPECT_TRUE(tip->tooltip_window->isVisible());
    EXPECT_EQ(tip->tooltip_window->text(),
              "Duration from the end to protect from trimming.\nPreserves reverb tails and fade-outs.");
    // The place is reckoned from the label's top left corner in screen coordinates, 25 pixels
    // right and 25 down, not from the pointer.
    EXPECT_EQ(tip->tooltip_window->pos(), panel.var_tail_keep->label->mapToGlobal(QPoint(0, 0)) + QPoint(25, 25));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(panel.var_tail_keep->label, &leave);
    // The pointer itself must be empty after the leave event; a bubble that is merely hidden would
    // fail.
    EXPECT_FALSE(tip->tooltip_window);
    // Sliders and read-outs carry none.
    EXPECT_EQ(panel.var_tail_keep->slider->toolTip(), QString());
}

}  // namespace

// What a screen reader is told: every control has a name; a slider is
// named by its label and reads its value in its unit, anew on every
// change; the three reset buttons and the two arrows tell themselves apart.
TEST(Accessibility, EveryControlHasANameAndSlidersTheirValue)
{
    QTemporaryDir program_dir;
    // Keeps a settings file beside the real program from changing the defaults expected below,
    // such as -0.5 dB.
    tonvale::testing::ScopedProgramDirectory scoped(program_dir.path());
    TonvaleGUI window({{}, 4});
    window.show();
    auto spoken = [](QWidget* widget, QAccessible::Text kind) {
        QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(widget);
        return interface ? interface->text(kind) : QStringLiteral("<none>");
    };
    SettingsPanel& panel = *ui(window).settings_panel;
    EXPECT_EQ(spoken(panel.var_target_tp->slider, QAccessible::Name), "Target True Peak");
    EXPECT_EQ(spoken(panel.var_target_tp->slider, QAccessible::Description), "-0.5 dB");
    // Its value is the setting's, in its unit and range, not the slider's
    // positions; a value set through it is the setting's.
    QAccessibleInterface* ceiling = QAccessible::queryAccessibleInterface(panel.var_target_tp->slider);
    // Qt owns the interface, so it is not deleted here. The value part is optional in Qt and has
    // to be checked before use.
    ASSERT_TRUE(ceiling && ceiling->valueInterface());
    EXPECT_EQ(ceiling->text(QAccessible::Value), "-0.5 dB");
    EXPECT_DOUBLE_EQ(ceiling->valueInterface()->currentValue().toDouble(), -0.5);
    EXPECT_DOUBLE_EQ(ceiling->valueInterface()->minimumValue().toDouble(), -20.0);
    EXPECT_DOUBLE_EQ(ceiling->valueInterface()->maximumValue().toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(ceiling->valueInterface()->minimumStepSize().toDouble(), 0.1);
    // Goes in through the accessible side and must reach the stored setting and the visible
    // read-out alike.
    ceiling->valueInterface()->setCurrentValue(-3.0);
    EXPECT_DOUBLE_EQ(panel.var_target_tp->value(), -3.0);
    EXPECT_EQ(panel.var_target_tp->readout->text(), "-3.0");
    panel.var_target_tp->slider->setValue(0);  // the far left: -20 dB, as far as the command line goes
    EXPECT_EQ(spoken(panel.var_target_tp->slider, QAccessible::Description), "-20.0 dB");
    // ceiling was fetched before both changes, so the interface must read the setting afresh and
    // not keep an earlier text.
    EXPECT_EQ(ceiling->text(QAccessible::Value), "-20.0 dB");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(panel.var_alac_timeout->slider)->text(QAccessible::Value), "120 s");
    EXPECT_EQ(spoken(panel.var_max_iter->slider, QAccessible::Name), "Max Iterations");
    // Iterations have no unit, so the number stands alone, unlike the seconds and decibels.
    EXPECT_EQ(spoken(panel.var_max_iter->slider, QAccessible::Description), "10");
    EXPECT_EQ(spoken(panel.var_alac_timeout->slider, QAccessible::Description), "120 s");
    EXPECT_EQ(spoken(panel.reset_processing_button, QAccessible::Name), "Reset Processing to Default");
    EXPECT_EQ(spoken(panel.reset_silence_button, QAccessible::Name), "Reset Silence Trimming to Default");
    EXPECT_EQ(spoken(panel.reset_timeout_button, QAccessible::Name), "Reset FFmpeg Timeouts to Default");
    EXPECT_EQ(spoken(ui(window).file_list->up_button, QAccessible::Name), "Move Up");
    EXPECT_EQ(spoken(ui(window).file_list->down_button, QAccessible::Name), "Move Down");
    EXPECT_EQ(spoken(ui(window).file_list->file_listbox, QAccessible::Name), "Input files");
    EXPECT_EQ(spoken(ui(window).log_text, QAccessible::Name), "Processing log");
    EXPECT_EQ(spoken(ui(window).progress, QAccessible::Name), "Run progress");

    // Every control the keyboard reaches has a name to say.
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        // Leaves out hidden widgets, those Tab does not stop at, and scroll bars. The mask also
        // matches StrongFocus and WheelFocus, which include the TabFocus bit.
        if (!widget->isVisible() || !(widget->focusPolicy() & Qt::TabFocus) || qobject_cast<QScrollBar*>(widget))
            continue;
        EXPECT_FALSE(spoken(widget, QAccessible::Name).isEmpty()) << widget->metaObject()->className();
    }
}

// Tab goes through the left half before the right, each top to bottom and
// left to right within a row.
TEST(Accessibility, TabGoesLeftToRightTopToBottom)
{
    QTemporaryDir program_dir;
    tonvale::testing::ScopedProgramDirectory scoped(program_dir.path());
    TonvaleGUI window({{}, 4});
    window.show();
    // Positions are compared below, so the layout has to be settled first.
    QCoreApplication::processEvents();
    QList<QWidget*> stops;
    QWidget* widget = ui(window).file_list->file_listbox;
    // The focus chain is a ring through the window's widgets, so the walk ends when it is back at
    // the list. Testing at the end lets the list itself be counted first.
    do {
        // A widget whose focus goes to another (a tab widget's bar) is no stop of its own.
        if (widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus)
            && !widget->focusProxy() && widget->window() == &window)
            stops << widget;
        widget = widget->nextInFocusChain();
    } while (widget != ui(window).file_list->file_listbox);
    // Keeps the order checks from passing on a chain that is empty or nearly so.
    ASSERT_GT(stops.size(), 20);
    // The left edge of the splitter's second half, in window coordinates like every position
    // compared with it.
    const int middle = ui(window).halves->widget(1)->mapTo(&window, QPoint(0, 0)).x();
    bool right_half = false;
    QPoint last(-1, -1);
    QStringList order;
    for (QWidget* stop : stops)
        order << QStringLiteral("%1@%2,%3").arg(QString::fromLatin1(stop->metaObject()->className()))
                     .arg(stop->mapTo(&window, QPoint(0, 0)).x())
                     .arg(stop->mapTo(&window, QPoint(0, 0)).y());
    // Adds the whole path, class and position of each stop, to any failure below.
    SCOPED_TRACE(order.join(' ').toStdString());
    for (QWidget* stop : stops) {
        const QPoint at = stop->mapTo(&window, QPoint(0, 0));
        const bool on_right = at.x() >= middle;
        // One change of half is allowed, from left to right. right_half stays true afterwards, so
        // each later stop on the left is reported.
        if (on_right != right_half) {
            EXPECT_TRUE(on_right) << "back to the left half at " << stop->metaObject()->className();
            right_half = true;
            // The right half starts again at the top, above where the left one ended, so the
            // comparison starts afresh.
            last = QPoint(-1, -1);
        }
        // Tops less than 8 pixels apart count as one row, since controls of unequal height seldom
        // line up exactly. Stops at y 100 and 105 must go rightwards; a stop at 112 after one at
        // 100 must only lie lower.
        const bool same_row = std::abs(at.y() - last.y()) < 8;
        EXPECT_TRUE(same_row ? at.x() > last.x() : at.y() > last.y()) << stop->metaObject()->className() << " "
                                                                       << stop->accessibleName().toStdString();
        last = at;
    }
    // Without a stop on the right the change of half would never have been tested.
    EXPECT_TRUE(right_half);
}

// A slider with the keyboard's focus looks it.
TEST(Accessibility, AFocusedSliderShowsIt)
{
    QTemporaryDir program_dir;
    tonvale::testing::ScopedProgramDirectory scoped(program_dir.path());
    TonvaleGUI window({{}, 4});
    window.show();
    // A widget has keyboard focus only while its window is the active one.
    window.activateWindow();
    QSlider* slider = ui(window).settings_panel->var_head_keep->slider;
    // Puts the focus on another slider, so the first picture surely shows this one without it.
    ui(window).settings_panel->var_tail_keep->slider->setFocus();
    QCoreApplication::processEvents();
    const QImage without = slider->grab().toImage();
    slider->setFocus();
    QCoreApplication::processEvents();
    // Fatal, since two pictures taken without focus would say nothing about how focus looks.
    ASSERT_TRUE(slider->hasFocus());
    // QImage compares pixel contents, so any visible difference is enough.
    EXPECT_NE(slider->grab().toImage(), without);
}

