#pragma once

#include <functional>

namespace tonvale::gui {

// SIGINT, SIGTERM and SIGHUP ask the program to close as its Exit would:
// `on_first` runs in the event loop of the application object, which must
// exist. A second signal ends the program at once, after killing the run's
// FFmpeg children and removing what the run had written under temporary
// names, with status 130. Call once; nothing happens on Windows, where a
// closing session reaches the window as a close.
void watch_stop_signals(std::function<void()> on_first);

// Called once the event loop has returned: waits for a second signal's
// clean-up that is under way, which then ends the program itself.
void hold_back_stop_signals();

}  // namespace tonvale::gui
