#pragma once

#include <QString>

namespace tonvale {

// The folder that holds the program's executable. FFmpeg beside the program
// and the settings files are looked up here.
QString program_directory();

// Lets tests (and embedders) point the program folder elsewhere; an empty
// text goes back to the executable's folder.
void set_program_directory_override(const QString& directory);

}  // namespace tonvale
