#include "file_list_model.h"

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
    return QString();
}

int FileListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_paths.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= _paths.size())
        return {};
    const QString& path = _paths.at(index.row());
    const Row& row = _rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: {
        const QString status = status_text_of(path);
        return QFileInfo(path).fileName() + (status.isEmpty() ? QString() : QStringLiteral(" — ") + status);
    }
    case PathRole:
        return path;
    case StatusRole:
        return static_cast<int>(row.status);
    case NoteRole:
        return row.note;
    case SuffixRole:
        return row.suffix;
    default:
        return {};
    }
}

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
        row.suffix = name_count.value(info.fileName()) > 1 ? QDir::toNativeSeparators(info.absolutePath()) : QString();
        rows.push_back(row);
    }
    beginResetModel();
    _paths = paths;
    _rows = std::move(rows);
    endResetModel();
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
    const QModelIndex changed = index(static_cast<int>(at));
    emit dataChanged(changed, changed);
}

void FileListModel::set_note(const QString& path, const QString& note)
{
    const qsizetype at = _paths.indexOf(path);
    if (at < 0)
        return;
    _rows[static_cast<std::size_t>(at)].note = note;
    const QModelIndex changed = index(static_cast<int>(at));
    emit dataChanged(changed, changed);
}

void FileListModel::clear_statuses()
{
    for (Row& row : _rows)
        row = Row{RowStatus::None, {}, {}, row.suffix};
    if (!_rows.empty())
        emit dataChanged(index(0), index(static_cast<int>(_rows.size()) - 1));
}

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
    return row_status_word(row->status) + (row->detail.isEmpty() ? QString() : QLatin1Char(' ') + row->detail);
}

QString FileListModel::note_of(const QString& path) const
{
    const Row* row = _row_of(path);
    return row ? row->note : QString();
}

}  // namespace tonvale::gui
