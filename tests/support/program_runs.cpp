/*
 * Runs child programs for tests in an environment the caller passes in, blocking while it waits,
 * and hands back the exit code with both output streams decoded as UTF-8.
 */
#include "support/program_runs.h"

#include <QProcess>

namespace tonvale::testing {

QProcessEnvironment environment_with_temp_folder(const QString& temp_root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Replaces an inherited TMPDIR in this copy only; the test process keeps its own.
    env.insert(QStringLiteral("TMPDIR"), temp_root);
    return env;
}

ProgramRun run_program(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForFinished(300000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

}  // namespace tonvale::testing
