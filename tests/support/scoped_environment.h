#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace tonvale::testing {

// Sets an environment variable for one scope, then puts the old value back.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const char* name, const QString& value);
    ~ScopedEnvironmentVariable();

private:
    QByteArray _name;
    std::optional<QByteArray> _previous;
};

// Points the program folder somewhere for one scope.
class ScopedProgramDirectory {
public:
    explicit ScopedProgramDirectory(const QString& directory);
    ~ScopedProgramDirectory();
};

// A program folder and a search path that hold no FFmpeg at all.
class NoFfmpegAnywhere {
public:
    NoFfmpegAnywhere();

private:
    QTemporaryDir _empty;
    ScopedProgramDirectory _program_dir;
    ScopedEnvironmentVariable _path;
};

// Writes an executable shell script named `name` into `directory`.
QString write_script(const QString& directory, const QString& name, const QString& body);

}  // namespace tonvale::testing
