#pragma once

#include <QString>

namespace tonvale {

// The folder that holds the program's executable. FFmpeg beside the program
// and the settings files are looked up here.
QString program_directory();

// Lets tests (and embedders) point the program folder elsewhere; an empty
// text goes back to the executable's folder.
void set_program_directory_override(const QString& directory);

// The user's own folder of the program's settings ("~/.config/tonvale" on
// Linux), which an installed program can write where its own folder is not
// writable; and the settings file in it.
QString user_config_directory();
QString user_settings_file();

}  // namespace tonvale
