#include "settings_panel.h"

#include "hover_bubble.h"
#include "setting_row.h"
#include "tonvale_gui.h"
#include "window_fixtures.h"

#include <gtest/gtest.h>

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
    return static_cast<int>(std::lround((raw - row.definition.minimum) / (row.definition.maximum - row.definition.minimum)
                                        * SettingRow::SLIDER_STEPS));
}

TEST(SettingsPanel, SliderMovesStoreTheReducedValueAndTheReadOutShowsIt)
{
    SettingsPanel panel(4);
    struct Case {
        SettingRow* row;
        double raw;        // where the user lets go
        double stored;
        const char* shown;
    } cases[] = {
        {panel.var_target_tp, -0.4567, -0.5, "-0.5"},
        {panel.var_target_tp, -1.251, -1.3, "-1.3"},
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
        EXPECT_DOUBLE_EQ(c.row->value(), c.stored) << c.row->definition.label.toStdString() << " at " << c.raw;
        EXPECT_EQ(c.row->readout->text(), QString::fromLatin1(c.shown)) << c.row->definition.label.toStdString();
    }
    // Every position of the target true peak stores one decimal at most.
    for (int position = 0; position <= SettingRow::SLIDER_STEPS; position += 7) {
        const double value = panel.var_target_tp->reduced_value_at(position);
        EXPECT_DOUBLE_EQ(value, std::round(value * 10) / 10) << position;
    }
    const PanelSettings read = panel.settings();
    EXPECT_EQ(read.max_iter, 12);
    EXPECT_DOUBLE_EQ(read.tail_keep, 5.0);
}

TEST(SettingsPanel, WorkerDefaultFollowsTheProcessorsAndMayLieBeyondTheSlider)
{
    struct Case {
        int processors;
        const char* shown;
    } cases[] = {{2, "2"}, {8, "4"}, {20, "10"}, {40, "20"}};
    for (const Case& c : cases) {
        SettingsPanel panel(c.processors);
        EXPECT_EQ(panel.var_max_workers->readout->text(), QString::fromLatin1(c.shown)) << c.processors;
    }
    SettingsPanel panel(40);
    EXPECT_EQ(panel.var_max_workers->slider->value(), SettingRow::SLIDER_STEPS);
    panel.var_max_workers->slider->setValue(0);
    EXPECT_EQ(panel.var_max_workers->value(), 1);
    panel.reset_processing_settings();
    EXPECT_EQ(panel.var_max_workers->value(), 20);

    // A value from elsewhere keeps what it is, wherever the slider can go.
    panel.var_alac_timeout->set_value(900);
    EXPECT_EQ(panel.var_alac_timeout->readout->text(), "900");
    EXPECT_EQ(panel.var_alac_timeout->slider->value(), SettingRow::SLIDER_STEPS);
    panel.var_head_keep->set_value(-1.25);
    EXPECT_EQ(panel.var_head_keep->readout->text(), "-1.25");
}

TEST(SettingsPanel, GroupResetsTouchOnlyTheirGroup)
{
    SettingsPanel panel(8);
    PanelSettings changed = panel.settings();
    changed.target_tp = -1.7;
    changed.max_workers = 9;
    changed.silence_threshold = -30.0;
    changed.frame_length = 0.3;
    changed.check_timeout = 50;
    changed.alac_timeout = 200;
    panel.set_settings(changed);

    panel.reset_timeout_button->click();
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
    EXPECT_EQ(panel.settings().max_workers, 4);
}

TEST(SettingsPanel, ResetToDefaultsAsksFirstAndLeavesTheOptionsAlone)
{
    ScriptedDialogs dialogs;
    TonvaleGUI window({{}, 8});
    window.process_log_queue();
    PanelSettings changed = window.settings_panel->settings();
    changed.target_tp = -1.2;
    changed.min_duration = 0.3;
    changed.true_peak_timeout = 99;
    window.settings_panel->set_settings(changed);
    window.option_cd_format->setChecked(false);
    const QString log_before = window.log_text->toPlainText();

    dialogs.yes_no = {false};
    window.reset_action->trigger();
    window.process_log_queue();
    EXPECT_EQ(window.settings_panel->settings(), changed);
    EXPECT_EQ(window.log_text->toPlainText(), log_before);

    dialogs.yes_no = {true};
    window.reset_action->trigger();
    window.process_log_queue();
    EXPECT_EQ(window.settings_panel->settings(), window.settings_panel->default_settings());
    EXPECT_FALSE(window.option_cd_format->isChecked());
    EXPECT_TRUE(window.log_text->toPlainText().endsWith("Settings reset to default values.\n"));
    EXPECT_EQ(dialogs.shown, (QStringList{"question|Reset Settings|Reset all settings to default values?",
                                          "question|Reset Settings|Reset all settings to default values?"}));
}

TEST(SettingsPanel, LabelBubbleShowsAtOnceAndGoesWithThePointer)
{
    SettingsPanel panel(4);
    panel.show();
    ToolTip* tip = panel.var_tail_keep->tooltip;
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(panel.var_tail_keep->label, &enter);
    ASSERT_TRUE(tip->tooltip_window);
    EXPECT_TRUE(tip->tooltip_window->isVisible());
    EXPECT_EQ(tip->tooltip_window->text(),
              "Duration from the end to protect from trimming.\nPreserves reverb tails and fade-outs.");
    EXPECT_EQ(tip->tooltip_window->pos(), panel.var_tail_keep->label->mapToGlobal(QPoint(0, 0)) + QPoint(25, 25));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(panel.var_tail_keep->label, &leave);
    EXPECT_FALSE(tip->tooltip_window);
    // Sliders and read-outs carry none.
    EXPECT_EQ(panel.var_tail_keep->slider->toolTip(), QString());
}

}  // namespace
