#pragma once

#include "tonvale_gui.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace tonvale::gui {

// "tonvale_gui.ico": in the installed data folder (share/tonvale beside the
// program's bin folder), else beside the executable; empty when neither
// exists.
QString get_icon_path();

using WindowFactory = std::function<std::unique_ptr<TonvaleGUI>(const QStringList& initial_paths)>;

// Builds and shows the window and runs the event loop; `arguments` are the
// files and folders to add at start. A failure on the way ends in the
// "Startup Error" dialog, the error log beside the program and status 1.
int run_main_window(const QStringList& arguments, const WindowFactory& make_window = {});

// The start-up failure path; returns the exit status, 1.
int report_startup_failure(const QString& description, const QString& failed_step);

// The whole program: the application object, the watch on stop signals,
// then run_main_window.
int start_application(int argc, char** argv, const WindowFactory& make_window = {});

}  // namespace tonvale::gui
