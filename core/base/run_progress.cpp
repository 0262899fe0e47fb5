/*
 * Maps a stage to its fixed title; only the iteration stage uses the number, so leaving the
 * argument out there gives "Iteration 0".
 */
#include "base/run_progress.h"

namespace tonvale {

QString stage_title(RunStage stage, int iteration)
{
    switch (stage) {
    case RunStage::Conversion:
        return QStringLiteral("Converting");
    case RunStage::Planning:
        return QStringLiteral("Planning gains");
    case RunStage::Trimming:
        return QStringLiteral("Trimming");
    case RunStage::Analysis:
        return QStringLiteral("Analysing");
    case RunStage::Iteration:
        return QStringLiteral("Iteration %1").arg(iteration);
    case RunStage::Saving:
        return QStringLiteral("Saving");
    case RunStage::Alac:
        return QStringLiteral("ALAC");
    case RunStage::Cd:
        return QStringLiteral("CD copies");
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return QString();
}

}  // namespace tonvale
