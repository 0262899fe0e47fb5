#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tonvale::gui {

// What a run made of an input, as its row says it.
enum class RowStatus { None, Waiting, Working, Done, Planned, Failed, Skipped, OffTarget, Cancelled };

// The word in a row's status column ("done", "off target"); empty for None.
QString row_status_word(RowStatus status);

// A track's figures from a run's summary: the gain it got (or would get),
// its integrated loudness before and after, and its true peak after.
struct TrackFigures {
    double gain_db = 0.0;
    double before_lufs = 0.0;
    double after_lufs = 0.0;
    double after_tp_dbtp = 0.0;
    // The meter gave limits, not figures: only the gain is shown.
    bool measurable = true;
};

// The inputs of the list, in the run's order, one row each: its place in
// that order, its name (and, where two inputs share a name, its folder,
// shown dimmed), what became of it (a status with a detail such as "not
// audio", and a longer note for its bubble) and its figures: the gain in
// dB, the loudness before → after in LUFS, the true peak after in dBTP.
class FileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { NumberColumn, NameColumn, StatusColumn, GainColumn, LoudnessColumn, TruePeakColumn, COLUMN_COUNT };
    enum Role {
        PathRole = Qt::UserRole + 1,
        StatusRole,  // a RowStatus, as int
        NoteRole,
        SuffixRole,
        // What the column sorts by: a number, or text; empty where the row
        // has nothing in it.
        SortRole,
    };

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // The row's name cell.
    QModelIndex name_index(int row) const { return index(row, NameColumn); }

    const QStringList& paths() const { return _paths; }
    // The rows become `paths`; a path still listed keeps its status and figures.
    void set_paths(const QStringList& paths);

    // An unknown path is ignored; RowStatus::None clears the row's status
    // and figures. For Done and Planned the detail is the gain ("+3.20 dB").
    void set_status(const QString& path, RowStatus status, const QString& detail = QString(),
                    const QString& note = QString());
    // The row's note alone, its status and detail as they are.
    void set_note(const QString& path, const QString& note);
    void set_figures(const QString& path, const TrackFigures& figures);
    void clear_statuses();
    RowStatus status_of(const QString& path) const;
    // "done +3.20 dB", "skipped not audio"; empty without a status.
    QString status_text_of(const QString& path) const;
    QString note_of(const QString& path) const;
    std::optional<TrackFigures> figures_of(const QString& path) const;

private:
    struct Row {
        RowStatus status = RowStatus::None;
        QString detail;
        QString note;
        QString suffix;
        std::optional<TrackFigures> figures;
    };
    const Row* _row_of(const QString& path) const;
    QVariant _display(const Row& row, int column) const;
    QVariant _sort_key(const Row& row, int column) const;
    void _row_changed(qsizetype at);

    QStringList _paths;
    std::vector<Row> _rows;
};

}  // namespace tonvale::gui
