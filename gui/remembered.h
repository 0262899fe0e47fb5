#pragma once

#include <QSettings>
#include <QString>

#include <memory>

namespace tonvale::gui {

// What the window keeps from one session to the next (its size and
// layout, the option ticks, the folder each file dialog was last in), in
// the user's configuration folder beside the settings file.
std::unique_ptr<QSettings> remembered_settings();

// The folder a file dialog opened in last time, or `fallback` when it has
// none or the folder is gone.
QString remembered_folder(const QString& dialog, const QString& fallback);
// Keeps the folder of `chosen` (a file or a folder picked in `dialog`).
void remember_folder(const QString& dialog, const QString& chosen, bool chosen_is_folder = false);

}  // namespace tonvale::gui
