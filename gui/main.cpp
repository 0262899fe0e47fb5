// tonvale: the desktop window.

#include "app_start.h"

int main(int argc, char** argv)
{
    return tonvale::gui::start_application(argc, argv);
}
