#pragma once

#include "base/records.h"

#include <QStringList>

#include <vector>

namespace tonvale {

// The lowest per-file ceiling: current_lufs + (target_tp_db - the file's true
// peak, on the meter's finer figure where there is one), over the files
// with a loudness of their own. At least one of `records` must have one.
double unified_target(const std::vector<FileCharacteristics>& records, double target_tp_db);

// The records in the run's order (by index), as the list and the run go.
std::vector<const FileCharacteristics*> in_run_order(const std::vector<FileCharacteristics>& records);

// "Calculating target LUFS..." block: header, rule, one row per measured
// file, rule.
QStringList ceiling_table_lines(const std::vector<FileCharacteristics>& records, double target_tp_db,
                                int ambiguous_width);

// "Unified Target LUFS" block: the target line and the gains table.
QStringList target_table_lines(const std::vector<FileCharacteristics>& records, double target_lufs,
                               int ambiguous_width);

extern const QString TABLE_RULE;

}  // namespace tonvale
