#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tonvale::testing {

// How a program the tests started ended, and what it printed.
struct ProgramRun {
    int exit_code = -1;  // -1 also when it crashed or did not end in time
    QString out;
    QString err;
};

// The tests' environment with TMPDIR set to `temp_root`: a child's own
// temporary files land where the test can see them.
QProcessEnvironment environment_with_temp_folder(const QString& temp_root);

// Runs `program` to its end (up to five minutes) in `environment`.
ProgramRun run_program(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment);

}  // namespace tonvale::testing
