// The window as the program starts it, with a run started as soon as the
// event loop runs: lets a test signal the window in the middle of a run.

#include "app_start.h"

#include <QTimer>

int main(int argc, char** argv)
{
    return tonvale::gui::start_application(argc, argv, [](const QStringList& paths) {
        auto window = std::make_unique<tonvale::gui::TonvaleGUI>(tonvale::gui::WindowOptions{paths, std::nullopt});
        QTimer::singleShot(0, window.get(), &tonvale::gui::TonvaleGUI::start_processing);
        return window;
    });
}
