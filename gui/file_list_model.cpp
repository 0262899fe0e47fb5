/*
 * Holds the table behind the input list: the paths and, in step with them, one Row each of status,
 * detail, note, folder suffix and figures, so index i means the same track in _paths and in _rows.
 * set_paths replaces both under a model reset and carries over the rows of paths still listed.
 * set_status, set_note and set_figures find a row by its path, change it and emit dataChanged,
 * which makes a view ask data() again. data() takes the shown text from _display and the sorting
 * value from _sort_key.
 */
#include "file_list_model.h"

#include "base/number_format.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace tonvale::gui {

QString row_status_word(RowStatus status)
{
    switch (status) {
    case RowStatus::None:
        return QString();
    case RowStatus::Waiting:
        return QStringLiteral("waiting");
    case RowStatus::Working:
        return QStringLiteral("working");
    case RowStatus::Done:
        return QStringLiteral("done");
    case RowStatus::Planned:
        return QStringLiteral("planned");
    case RowStatus::Failed:
        return QStringLiteral("failed");
    case RowStatus::Skipped:
        return QStringLiteral("skipped");
    case RowStatus::OffTarget:
        return QStringLiteral("off target");
    case RowStatus::Cancelled:
        return QStringLiteral("cancelled");
    }
    // Reached only by a value outside the enumerators, which then reads as no status.
    return QString();
}

namespace {

// For these two statuses the detail holds the gain, so _display and _sort_key use it for the gain
// column and the status cell leaves it out. For the others it is a reason, such as "not audio",
// and stands beside the status word.
bool detail_is_gain(RowStatus status)
{
    return status == RowStatus::Done || status == RowStatus::Planned;
}

}  // namespace

int FileListModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and the cells of a flat table have no children; another count here
    // would make a tree view look for rows nested under each row.
    return parent.isValid() ? 0 : static_cast<int>(_paths.size());
}

int FileListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole) {
        switch (section) {
        case NumberColumn:
            return QStringLiteral("#");
        case NameColumn:
            return QStringLiteral("Name");
        case StatusColumn:
            return QStringLiteral("Status");
        case GainColumn:
            return QStringLiteral("Gain (dB)");
        case LoudnessColumn:
            return QStringLiteral("LUFS");
        case TruePeakColumn:
            return QStringLiteral("dBTP");
        default:
            return {};
        }
    }
    if (role == Qt::ToolTipRole) {
        switch (section) {
        case NumberColumn:
            return QStringLiteral("The order the tracks run in; a click sorts them by their tags' track numbers");
        case GainColumn:
            return QStringLiteral("The gain the track got, or would get, in dB");
        case LoudnessColumn:
            return QStringLiteral("Integrated loudness before → after, in LUFS");
        case TruePeakColumn:
            return QStringLiteral("True peak after, in dBTP");
        default:
            return {};
        }
    }
    // Figures line up on the right in heading and cells alike, since data() asks here for its
    // cells' alignment too. Name and status get no answer and so the view's default.
    if (role == Qt::TextAlignmentRole && section != NameColumn && section != StatusColumn)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant FileListModel::_display(const Row& row, int column) const
{
    switch (column) {
    case StatusColumn:
        if (row.status == RowStatus::None)
            return QString();
        // A skipped row reads "skipped not audio", a done one just "done", because its "+3.20 dB"
        // goes in the gain column.
        return row_status_word(row.status)
               + (row.detail.isEmpty() || detail_is_gain(row.status) ? QString() : QLatin1Char(' ') + row.detail);
    case GainColumn:
        // Figures win over the detail once they are there, and count even when the loudness was
        // not measurable.
        if (row.figures)
            return cformat("%+.2f", row.figures->gain_db);
        // "+3.20 dB" as the run said it, or "unchanged".
        return detail_is_gain(row.status) ? QString(row.detail).remove(QStringLiteral(" dB")) : QString();
    case LoudnessColumn:
        if (!row.figures)
            return QString();
        return row.figures->measurable
                   ? cformat("%.1f → %.1f", row.figures->before_lufs, row.figures->after_lufs)
                   : QStringLiteral("not measurable");
    case TruePeakColumn:
        return row.figures && row.figures->measurable ? cformat("%.1f", row.figures->after_tp_dbtp) : QString();
    default:
        return {};
    }
}

// An invalid QVariant says that the cell has nothing to sort by. Measured values stay numbers, so
// that 10.0 comes after 9.5, which a comparison as text would turn round. The number and name
// columns get no key here.
QVariant FileListModel::_sort_key(const Row& row, int column) const
{
    const bool measured = row.figures && row.figures->measurable;
    switch (column) {
    case StatusColumn:
        return row.status == RowStatus::None ? QVariant() : QVariant(_display(row, column));
    case GainColumn: {
        if (row.figures)
            return row.figures->gain_db;
        // The gain as the run said it, before its figures came ("+3.20 dB").
        bool ok = false;
        // "+3.20 dB" is cut to "+3.20" and read as 3.2. "unchanged" does not parse, so `ok` stays
        // false and the row counts as having no value.
        const double said = row.detail.section(QLatin1Char(' '), 0, 0).toDouble(&ok);
        return detail_is_gain(row.status) && ok ? QVariant(said) : QVariant();
    }
    case LoudnessColumn:
        // The cell shows two figures, "before → after"; only the one before decides the order.
        return measured ? QVariant(row.figures->before_lufs) : QVariant();
    case TruePeakColumn:
        return measured ? QVariant(row.figures->after_tp_dbtp) : QVariant();
    default:
        return {};
    }
}

QVariant FileListModel::data(const QModelIndex& index, int role) const
{
    // The test against _paths covers _rows as well, which is indexed below without a check of its
    // own.
    if (!index.isValid() || index.row() < 0 || index.row() >= _paths.size())
        return {};
    const QString& path = _paths.at(index.row());
    const Row& row = _rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == NumberColumn)
            return index.row() + 1;
        if (index.column() == NameColumn)
            return QFileInfo(path).fileName();
        return _display(row, index.column());
    case Qt::TextAlignmentRole:
        return headerData(index.column(), Qt::Horizontal, role);
    case PathRole:
        return path;
    case StatusRole:
        return static_cast<int>(row.status);
    case NoteRole:
        return row.note;
    case SuffixRole:
        return row.suffix;
    case SortRole:
        return _sort_key(row, index.column());
    default:
        return {};
    }
}

// The new rows are built in full before the reset, because _row_of must still find the old _paths
// and _rows to carry their state over. A path that was not listed starts with a blank Row.
void FileListModel::set_paths(const QStringList& paths)
{
    std::vector<Row> rows;
    // Names in the list twice show their folders.
    QHash<QString, int> name_count;
    for (const QString& path : paths)
        ++name_count[QFileInfo(path).fileName()];
    for (const QString& path : paths) {
        const Row* kept = _row_of(path);
        Row row = kept ? *kept : Row{};
        const QFileInfo info(path);
        // Worked out afresh even for a kept row, as its neighbours may have changed: with a/01.wav
        // and b/01.wav listed both show their folders, and once one is removed the other loses its
        // suffix.
        row.suffix = name_count.value(info.fileName()) > 1 ? QDir::toNativeSeparators(info.absolutePath()) : QString();
        rows.push_back(row);
    }
    beginResetModel();
    _paths = paths;
    _rows = std::move(rows);
    endResetModel();
}

void FileListModel::_row_changed(qsizetype at)
{
    // Covers the whole row, since one status change can alter the status, gain and loudness cells
    // together.
    emit dataChanged(index(static_cast<int>(at), 0), index(static_cast<int>(at), COLUMN_COUNT - 1));
}

void FileListModel::set_status(const QString& path, RowStatus status, const QString& detail, const QString& note)
{
    const qsizetype at = _paths.indexOf(path);
    if (at < 0)
        return;
    Row& row = _rows[static_cast<std::size_t>(at)];
    row.status = status;
    row.detail = status == RowStatus::None ? QString() : detail;
    row.note = status == RowStatus::None ? QString() : note;
    // Any other status leaves figures that came earlier in place.
    if (status == RowStatus::None)
        row.figures.reset();
    _row_changed(at);
}

void FileListModel::set_note(const QString& path, const QString& note)
{
    const qsizetype at = _paths.indexOf(path);
    if (at < 0)
        return;
    _rows[static_cast<std::size_t>(at)].note = note;
    _row_changed(at);
}

void FileListModel::set_figures(const QString& path, const TrackFigures& figures)
{
    const qsizetype at = _paths.indexOf(path);
    if (at < 0)
        return;
    _rows[static_cast<std::size_t>(at)].figures = figures;
    _row_changed(at);
}

void FileListModel::clear_statuses()
{
    // The suffix follows from the list and not from a run, so it alone is kept; the other fields
    // go back to their defaults.
    for (Row& row : _rows)
        row = Row{.suffix = row.suffix};
    // An empty table has no last row to name: the index would be row -1.
    if (!_rows.empty())
        emit dataChanged(index(0, 0), index(static_cast<int>(_rows.size()) - 1, COLUMN_COUNT - 1));
}

// The pointer leads into _rows and holds only until set_paths replaces the vector, so callers use
// it at once and do not keep it. Null means that the path is not listed.
const FileListModel::Row* FileListModel::_row_of(const QString& path) const
{
    const qsizetype at = _paths.indexOf(path);
    return at < 0 ? nullptr : &_rows[static_cast<std::size_t>(at)];
}

RowStatus FileListModel::status_of(const QString& path) const
{
    const Row* row = _row_of(path);
    return row ? row->status : RowStatus::None;
}

QString FileListModel::status_text_of(const QString& path) const
{
    const Row* row = _row_of(path);
    if (!row || row->status == RowStatus::None)
        return QString();
    // Keeps the gain of done and planned rows, which the status cell leaves out.
    return row_status_word(row->status) + (row->detail.isEmpty() ? QString() : QLatin1Char(' ') + row->detail);
}

QString FileListModel::note_of(const QString& path) const
{
    const Row* row = _row_of(path);
    return row ? row->note : QString();
}

std::optional<TrackFigures> FileListModel::figures_of(const QString& path) const
{
    const Row* row = _row_of(path);
    return row ? row->figures : std::nullopt;
}

}  // namespace tonvale::gui
