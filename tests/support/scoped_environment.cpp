/*
 * Changes process-wide state in constructors and undoes it in destructors, so a test holds such an
 * object for as long as it needs the setting. NoFfmpegAnywhere combines both guards over one empty
 * temporary folder.
 */
#include "scoped_environment.h"

#include "base/program_location.h"

#include <QDir>
#include <QFile>

namespace tonvale::testing {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char* name, const QString& value)
    : _name(name)
{
    if (qEnvironmentVariableIsSet(name))
        _previous = qgetenv(name);
    qputenv(name, value.toLocal8Bit());
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    // A variable that was unset is removed again, not left behind as an empty one.
    if (_previous)
        qputenv(_name.constData(), *_previous);
    else
        qunsetenv(_name.constData());
}

ScopedProgramDirectory::ScopedProgramDirectory(const QString& directory)
{
    set_program_directory_override(directory);
}

ScopedProgramDirectory::~ScopedProgramDirectory()
{
    set_program_directory_override(QString());
}

// _empty is declared first, so its path exists before the guards use it and the folder outlasts
// them.
NoFfmpegAnywhere::NoFfmpegAnywhere()
    : _program_dir(_empty.path())
    , _path("PATH", _empty.path())
{
}

QString write_script(const QString& directory, const QString& name, const QString& body)
{
    const QString path = QDir(directory).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write("#!/bin/sh\n");
    file.write(body.toUtf8());
    file.write("\n");
    // Close before anyone runs the script: Linux can refuse to execute a file still open for
    // writing.
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                        | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    return path;
}

}  // namespace tonvale::testing
