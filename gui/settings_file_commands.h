#pragma once

#include <QString>

#include <yaml-cpp/yaml.h>

#include <functional>
#include <optional>

class QWidget;

namespace tonvale::gui {

class SettingsPanel;

// The window's side of the settings file: the start-up read of
// "tonvale.yaml" beside the program, and the two entries of the "Settings"
// menu that save the panel into a file and load it back.
class SettingsFileCommands {
public:
    SettingsFileCommands(SettingsPanel& panel, QWidget* dialog_parent, std::function<void(const QString&)> log,
                         std::function<void(const QString&)> set_status);

    void load_config();
    void load_config_from_file();
    void save_settings_to_file();

    // The document last read, or nothing.
    std::optional<YAML::Node> config;

private:
    SettingsPanel& _panel;
    QWidget* _dialog_parent;
    std::function<void(const QString&)> _log;
    std::function<void(const QString&)> _set_status;
};

}  // namespace tonvale::gui
