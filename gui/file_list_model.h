#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QStringList>

#include <vector>

namespace tonvale::gui {

// What a run made of an input, as its row says it.
enum class RowStatus { None, Waiting, Working, Done, Planned, Failed, Skipped, OffTarget, Cancelled };

// The word after a row's name for a status ("done", "off target"); empty
// for None.
QString row_status_word(RowStatus status);

// The inputs of the list, in the run's order: each row's path, what became
// of it (a status, a detail such as "+3.20 dB", and a longer note for its
// bubble) and, where two inputs share a name, its folder, shown dimmed.
class FileListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        PathRole = Qt::UserRole + 1,
        StatusRole,  // a RowStatus, as int
        NoteRole,
        SuffixRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // DisplayRole: the name, then " — " and the status with its detail.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    const QStringList& paths() const { return _paths; }
    // The rows become `paths`; a path still listed keeps its status.
    void set_paths(const QStringList& paths);

    // An unknown path is ignored; RowStatus::None clears the row's status.
    void set_status(const QString& path, RowStatus status, const QString& detail = QString(),
                    const QString& note = QString());
    // The row's note alone, its status and detail as they are.
    void set_note(const QString& path, const QString& note);
    void clear_statuses();
    RowStatus status_of(const QString& path) const;
    // "done +3.20 dB"; empty without a status.
    QString status_text_of(const QString& path) const;
    QString note_of(const QString& path) const;

private:
    struct Row {
        RowStatus status = RowStatus::None;
        QString detail;
        QString note;
        QString suffix;
    };
    const Row* _row_of(const QString& path) const;

    QStringList _paths;
    std::vector<Row> _rows;
};

}  // namespace tonvale::gui
