#pragma once

#include "settings/panel_settings.h"

#include <QWidget>

#include <functional>

class QPushButton;

namespace tonvale::gui {

class SettingRow;

// The twelve settings in three groups ("Processing", "Silence Trimming",
// "FFmpeg Timeouts"), each a labelled slider with its read-out, with one
// "Reset to Default" button per group.
class SettingsPanel : public QWidget {
    Q_OBJECT
public:
    // `logical_processors` decides the default worker count (the machine's
    // own when not given).
    explicit SettingsPanel(std::optional<int> logical_processors = std::nullopt, QWidget* parent = nullptr);

    PanelSettings settings() const;
    void set_settings(const PanelSettings& settings);

    // Half the logical processors, at least 4, never more than there are.
    int default_max_workers() const;
    PanelSettings default_settings() const;

    void reset_processing_settings();
    void reset_silence_settings();
    void reset_timeout_settings();
    // All twelve at once, after the user said yes; `log` gets the line.
    void reset_to_defaults(const std::function<void(const QString&)>& log);

    SettingRow* var_target_tp;
    SettingRow* var_max_iter;
    SettingRow* var_max_workers;
    SettingRow* var_tp_convergence;
    SettingRow* var_silence_threshold;
    SettingRow* var_min_duration;
    SettingRow* var_head_keep;
    SettingRow* var_tail_keep;
    SettingRow* var_frame_length;
    SettingRow* var_check_timeout;
    SettingRow* var_true_peak_timeout;
    SettingRow* var_alac_timeout;

    QPushButton* reset_processing_button;
    QPushButton* reset_silence_button;
    QPushButton* reset_timeout_button;

private:
    int _logical_processors;
};

}  // namespace tonvale::gui
