#pragma once

#include "file_list_model.h"

#include <QGroupBox>
#include <QHash>
#include <QTreeView>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QMimeData;
class QPushButton;

namespace tonvale::gui {

class ListboxToolTip;

// The table of the inputs, a view of the panel's FileListModel, a row a
// track. Takes drops of local files and folders (file managers send them as
// URLs) and hands them on in the order given; says so when it is empty.
class FileListBox : public QTreeView {
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr);

    static const QString EMPTY_TEXT;

signals:
    void paths_dropped(const QStringList& paths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// The local files and folders a drag brings; empty for anything else.
QStringList dropped_local_paths(const QMimeData* data);

// "Input Files": the ordered list of inputs with its buttons, the info line
// and the row bubble. Row i always shows entry i of `input_files()`. Every
// change of the list can be undone and redone.
class FileListPanel : public QGroupBox {
    Q_OBJECT
public:
    // `log` writes a text into the log pane.
    explicit FileListPanel(std::function<void(const QString&)> log, QWidget* parent = nullptr);

    const QStringList& input_files() const { return _model->paths(); }
    FileListModel& model() { return *_model; }
    double total_duration() const { return _total_duration; }

    void add_files();
    void add_folder();
    void add_file_or_folder(const QString& path);
    // Every selected row.
    void remove_selected();
    void clear_files();
    // The selected rows, one step.
    void move_up();
    void move_down();
    void sort_by_name();
    void sort_by_track_number();
    // The rows by a column's values, as a click on its heading asks: the #
    // and Name columns as the two sort commands, the others by their text
    // or figure (rows without one last, in their order). The run takes the
    // tracks in the order the table shows.
    void sort_by_column(int column, Qt::SortOrder order);
    void undo();
    void redo();
    bool can_undo() const { return _editable && !_undo.empty(); }
    bool can_redo() const { return _editable && !_redo.empty(); }
    // While a run reads the list, it cannot be changed: no command, button,
    // drop or shortcut changes it.
    void set_editable(bool editable);
    bool editable() const { return _editable; }
    void update_file_info();

    // "Files: {n} | Duration: {h}:{mm}:{ss}"
    static QString file_info_text(int file_count, double total_seconds);

    // What a run made of an input, shown after its name with its detail
    // ("done +3.20 dB", "failed"), with a longer note in its bubble;
    // RowStatus::None clears it.
    void set_status(const QString& path, RowStatus status, const QString& detail = QString(),
                    const QString& note = QString());
    void clear_statuses();
    RowStatus status_of(const QString& path) const { return _model->status_of(path); }
    // "done +3.20 dB", as the row shows it after the name.
    QString status_text_of(const QString& path) const { return _model->status_text_of(path); }
    QString note_of(const QString& path) const { return _model->note_of(path); }
    // The dimmed text after a row's name: the folder, when two inputs share a name.
    QString suffix_of_row(int row) const;

    FileListBox* file_listbox;
    ListboxToolTip* listbox_tooltip;
    QLabel* file_info;
    QPushButton* add_files_button;
    QPushButton* add_folder_button;
    QPushButton* remove_button;
    QPushButton* clear_button;
    QPushButton* up_button;
    QPushButton* down_button;

signals:
    // The list has changed: the window updates its buttons. `same_files`
    // when only the order of the rows did, so that what a run made of each
    // track still holds.
    void list_changed(bool same_files);
    // Whether there is anything to undo or redo may have changed.
    void history_changed();

private:
    // Shows `files` (selecting `selected` rows), keeping the list before it
    // for undo when `undoable`.
    void _apply(const QStringList& files, const QList<int>& selected = {}, bool undoable = true);
    void _move(int step);
    QList<int> _selected_rows() const;
    void _update_buttons();
    double _duration_of(const QString& path);
    void _mark_if_not_audio(const QString& path);
    void _on_heading_clicked(int column);

    std::function<void(const QString&)> _log;
    bool _editable = true;
    FileListModel* _model;
    QHash<QString, double> _durations;
    std::vector<QStringList> _undo;
    std::vector<QStringList> _redo;
    double _total_duration = 0.0;
    // The column the rows were last sorted by with a click, until another
    // change of their order.
    int _sorted_column = -1;
    Qt::SortOrder _sorted_order = Qt::AscendingOrder;
};

}  // namespace tonvale::gui
