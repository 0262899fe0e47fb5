/*
 * Builds the group box in which the tracks of a run are gathered and put in order: a list that
 * takes drops, its buttons, and a line with the file count and total duration. Adding, removing,
 * moving, sorting, undo and redo each work out a complete new list of paths and hand it to _apply,
 * which replaces the model's list, restores the selection and emits the signals. Statuses go to
 * the model by path and are no part of the undo history. While set_editable(false) holds, _apply
 * does nothing; undo and redo touch the history before calling it, so they check the flag
 * themselves.
 */
#include "file_list_panel.h"

#include "dialogs.h"
#include "hover_bubble.h"
#include "remembered.h"
#include "base/audio_file.h"
#include "run/input_list.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tonvale::gui {

namespace {

// The width comes from the button's own font, three digits plus 16 pixels, so the arrow buttons
// grow with the font but stay narrower than a button's usual size.
QPushButton* narrow_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    const int width = button->fontMetrics().horizontalAdvance(QStringLiteral("000")) + 16;
    button->setFixedWidth(width);
    return button;
}

// Draws a row as usual, then its suffix (the folder of a name that is in
// the list twice) dimmed after the name.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        if (index.column() != FileListModel::NameColumn)
            return;
        const QString suffix = index.data(FileListModel::SuffixRole).toString();
        if (suffix.isEmpty())
            return;
        // Measures the name as the cell shows it, to start the suffix 10 pixels after its end.
        // sizeHint adds the same 10 pixels, so the two numbers must change together.
        const int text_width = option.fontMetrics.horizontalAdvance(index.data(Qt::DisplayRole).toString());
        QRect room = option.rect.adjusted(text_width + 10, 0, 0, 0);
        // The view goes on to paint other cells with this painter, so the pen set here has to be
        // undone.
        painter->save();
        // A selected row has the highlight as its background, so its suffix takes the text colour
        // that belongs to it and not the dimmed one.
        const bool selected = option.state & QStyle::State_Selected;
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
        // Too long a folder is cut in the middle, which keeps both the start of the path and its
        // last folder in sight.
        painter->drawText(room, Qt::AlignVCenter | Qt::AlignLeft,
                          option.fontMetrics.elidedText(suffix, Qt::ElideMiddle, room.width()));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        if (index.column() != FileListModel::NameColumn)
            return size;
        const QString suffix = index.data(FileListModel::SuffixRole).toString();
        if (!suffix.isEmpty())
            size.rwidth() += option.fontMetrics.horizontalAdvance(suffix) + 10;
        return size;
    }
};

}  // namespace

// Gives the paths of the dropped URLs that are local files or folders, with native separators. Web
// addresses are passed over, and null data or data without URLs gives an empty list, which the
// drag handlers take as a reason to refuse.
QStringList dropped_local_paths(const QMimeData* data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths << QDir::toNativeSeparators(url.toLocalFile());
    return paths;
}

const QString FileListBox::EMPTY_TEXT = QStringLiteral("Drop audio files or folders here");

FileListBox::FileListBox(QWidget* parent) : QTreeView(parent)
{
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // Lets the view measure one row and use that height for all, which keeps long lists quick; a
    // row of another height would be drawn wrongly.
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Drags arrive at the viewport, the widget inside the scroll area.
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    // A drop position would mean nothing, as new files go to the end of the list wherever they are
    // dropped.
    setDropIndicatorShown(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The view does not take ownership of a delegate; the parent given here is what deletes it.
    setItemDelegate(new RowDelegate(this));
    setAccessibleName(QStringLiteral("Input files"));
}

void FileListBox::dragEnterEvent(QDragEnterEvent* event)
{
    if (!dropped_local_paths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

// Answers as dragEnterEvent does. The view's own handler would ask the model whether it takes the
// drop, and this model has no drop handling.
void FileListBox::dragMoveEvent(QDragMoveEvent* event)
{
    if (!dropped_local_paths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

// Does not touch the model: the paths go out by signal, and the panel decides which of them are
// added.
void FileListBox::dropEvent(QDropEvent* event)
{
    const QStringList paths = dropped_local_paths(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit paths_dropped(paths);
}

void FileListBox::paintEvent(QPaintEvent* event)
{
    // The rows, or the empty background, come first; the hint painted before them would be
    // covered.
    QTreeView::paintEvent(event);
    if (model() && model()->rowCount() > 0)
        return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(viewport()->rect(), Qt::AlignCenter | Qt::TextWordWrap, EMPTY_TEXT);
}

FileListPanel::FileListPanel(std::function<void(const QString&)> log, QWidget* parent)
    : QGroupBox(QStringLiteral("Input Files"), parent), _log(std::move(log))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(0);

    _model = new FileListModel(this);
    file_listbox = new FileListBox(this);
    // setModel also creates the selection model that is connected further down, so it has to come
    // first. Setting another model later would bring a new selection model without that
    // connection.
    file_listbox->setModel(_model);
    file_listbox->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The name takes the room the figures leave; a click on a heading
    // sorts the rows by it.
    QHeaderView* heading = file_listbox->header();
    heading->setStretchLastSection(false);
    heading->setSectionsMovable(false);
    heading->setMinimumSectionSize(heading->fontMetrics().horizontalAdvance(QStringLiteral("0000")));
    for (int column = 0; column < FileListModel::COLUMN_COUNT; ++column)
        heading->setSectionResizeMode(column, column == FileListModel::NameColumn ? QHeaderView::Stretch
                                                                                   : QHeaderView::ResizeToContents);
    // Clicks are handled by the panel, not by the view's built-in sorting: the order of the rows
    // is the order of the run, so sorting must change the list itself. The arrow starts hidden
    // because the list is in no column's order yet.
    heading->setSectionsClickable(true);
    heading->setSortIndicatorShown(false);
    connect(heading, &QHeaderView::sectionClicked, this, &FileListPanel::_on_heading_clicked);
    // Five rows high at its smallest.
    file_listbox->setMinimumHeight(file_listbox->fontMetrics().height() * 9);
    layout->addWidget(file_listbox, 1);
    listbox_tooltip = new ListboxToolTip(file_listbox);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 5, 0, 0);
    buttons->setSpacing(4);
    add_files_button = new QPushButton(QStringLiteral("Add Files"), this);
    add_folder_button = new QPushButton(QStringLiteral("Add Folder"), this);
    remove_button = new QPushButton(QStringLiteral("Remove"), this);
    clear_button = new QPushButton(QStringLiteral("Clear"), this);
    up_button = narrow_button(QStringLiteral("↑"), this);
    down_button = narrow_button(QStringLiteral("↓"), this);
    // What a screen reader says, and the pointer's tip, for the arrows.
    up_button->setAccessibleName(QStringLiteral("Move Up"));
    up_button->setToolTip(QStringLiteral("Move Up (Alt+Up)"));
    down_button->setAccessibleName(QStringLiteral("Move Down"));
    down_button->setToolTip(QStringLiteral("Move Down (Alt+Down)"));
    for (QPushButton* button : {add_files_button, add_folder_button, remove_button, clear_button})
        buttons->addWidget(button);
    buttons->addSpacing(8);
    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Sunken);
    buttons->addWidget(separator);
    buttons->addSpacing(8);
    buttons->addWidget(up_button);
    buttons->addWidget(down_button);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    file_info = new QLabel(file_info_text(0, 0.0), this);
    file_info->setFont(QFont(QStringLiteral("Arial"), 9));
    file_info->setContentsMargins(0, 5, 0, 0);
    layout->addWidget(file_info, 0, Qt::AlignLeft);

    connect(add_files_button, &QPushButton::clicked, this, &FileListPanel::add_files);
    connect(add_folder_button, &QPushButton::clicked, this, &FileListPanel::add_folder);
    connect(remove_button, &QPushButton::clicked, this, &FileListPanel::remove_selected);
    connect(clear_button, &QPushButton::clicked, this, &FileListPanel::clear_files);
    connect(up_button, &QPushButton::clicked, this, &FileListPanel::move_up);
    connect(down_button, &QPushButton::clicked, this, &FileListPanel::move_down);
    // Each path goes through _apply by itself, so dropping three new files makes three undo steps.
    connect(file_listbox, &FileListBox::paths_dropped, this, [this](const QStringList& paths) {
        for (const QString& path : paths)
            add_file_or_folder(path);
    });
    connect(file_listbox->selectionModel(), &QItemSelectionModel::selectionChanged, this, &FileListPanel::_update_buttons);
    // Needs the buttons, the model and the selection model, and so comes last; with an empty list
    // it turns off Remove, Clear and the arrows.
    _update_buttons();
}

QString FileListPanel::file_info_text(int file_count, double total_seconds)
{
    const double total = std::max(0.0, total_seconds);
    const auto hours = static_cast<long long>(std::floor(total / 3600.0));
    const auto minutes = static_cast<int>(std::floor(std::fmod(total, 3600.0) / 60.0));
    const auto seconds = static_cast<int>(std::floor(std::fmod(total, 60.0)));
    return QStringLiteral("Files: %1 | Duration: %2:%3:%4")
        .arg(file_count)
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'));
}

void FileListPanel::set_editable(bool editable)
{
    _editable = editable;
    // Both are switched, as the constructor turned on both; the viewport is the one that drags
    // reach.
    file_listbox->setAcceptDrops(editable);
    file_listbox->viewport()->setAcceptDrops(editable);
    // A run takes the tracks in the table's order: no sorting while it does.
    file_listbox->header()->setSectionsClickable(editable);
    for (QPushButton* button : {add_files_button, add_folder_button})
        button->setEnabled(editable);
    _update_buttons();
    // Neither history changed, but undo and redo refuse while the list is locked, so whoever shows
    // them has to look again.
    emit history_changed();
}

void FileListPanel::add_files()
{
    if (!_editable)
        return;
    const QStringList chosen = dialogs().open_files(
        window(), QStringLiteral("Select Audio Files"), remembered_folder(QStringLiteral("add_files"), QDir::homePath()),
        QStringLiteral("Audio Files (*.wav *.flac *.m4a);;WAV Files (*.wav);;FLAC Files (*.flac);;"
                       "M4A Files (*.m4a);;All Files (*)"));
    // A cancelled dialog gives an empty list, for which constFirst() would not be valid.
    if (!chosen.isEmpty())
        remember_folder(QStringLiteral("add_files"), chosen.constFirst());
    for (const QString& path : chosen)
        add_file_or_folder(path);
}

void FileListPanel::add_folder()
{
    if (!_editable)
        return;
    const QString folder = dialogs().existing_folder(window(), QStringLiteral("Select Folder"),
                                                     remembered_folder(QStringLiteral("add_folder"), QDir::homePath()));
    if (folder.isEmpty())
        return;
    // The album's parent next time: the next album is likely its sibling.
    remember_folder(QStringLiteral("add_folder"), folder);
    add_file_or_folder(folder);
}

// Reads a file's duration once per path and then answers from _durations. _apply adds up the whole
// list at every change, so without this a move by one row would read every file again.
double FileListPanel::_duration_of(const QString& path)
{
    const auto known = _durations.constFind(path);
    if (known != _durations.constEnd())
        return *known;
    const double duration = get_audio_duration(path);
    _durations.insert(path, duration);
    return duration;
}

// Empty for a row outside the list too, since its index is invalid and yields no data.
QString FileListPanel::suffix_of_row(int row) const
{
    return _model->name_index(row).data(FileListModel::SuffixRole).toString();
}

// Makes `files` the list and selects the rows in `selected`, which count in the new order; the
// first of them becomes the current row and is scrolled to. `undoable` is false for undo and redo,
// which move the lists between the two histories themselves. The order of steps matters: the old
// list is compared and stored before set_paths replaces it, and the selection is made after.
void FileListPanel::_apply(const QStringList& files, const QList<int>& selected, bool undoable)
{
    if (!_editable)
        return;
    QStringList before = input_files();
    QStringList after = files;
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    // Compared in sorted copies, so true means that only the order changed, if anything: b, a
    // after a, b is the same files. list_changed passes this on.
    const bool same_files = before == after;
    // Compared in order this time, so a move counts as a step, while a call that changes nothing
    // leaves none. A new step ends what could be redone, because those lists followed from another
    // state.
    if (undoable && files != input_files()) {
        _undo.push_back(input_files());
        _redo.clear();
    }
    // A bubble of a row that moved or went would name the wrong file.
    listbox_tooltip->hide_tooltip();
    _model->set_paths(files);
    // Rows in an order of their own are no longer sorted by a column.
    if (_sorted_column >= 0) {
        _sorted_column = -1;
        file_listbox->header()->setSortIndicatorShown(false);
    }
    _total_duration = 0.0;
    for (const QString& path : files)
        _total_duration += _duration_of(path);
    // The model reset has emptied the selection, so it is built up from nothing here. Rows outside
    // the new list are passed over.
    QItemSelectionModel* selection = file_listbox->selectionModel();
    for (const int row : selected)
        if (row >= 0 && row < _model->rowCount())
            selection->select(_model->name_index(row), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    if (!selected.isEmpty() && selected.constFirst() >= 0 && selected.constFirst() < _model->rowCount()) {
        // NoUpdate moves the current row without touching the selection just made, which may hold
        // several rows.
        selection->setCurrentIndex(_model->name_index(selected.constFirst()), QItemSelectionModel::NoUpdate);
        file_listbox->scrollTo(_model->name_index(selected.constFirst()));
    }
    update_file_info();
    // Called outright because a model reset clears the selection without selectionChanged, so the
    // connection alone would miss it.
    _update_buttons();
    emit list_changed(same_files);
    emit history_changed();
}

// Adds one file, or the audio files collected from a folder, to the end of the list. A path that
// is neither, or a file of a type not accepted, is passed over without a message. A folder's files
// go in with a single _apply and so make one undo step.
void FileListPanel::add_file_or_folder(const QString& path)
{
    const QFileInfo info(path);
    QStringList files = input_files();
    // Starts out with the files already listed, so that a candidate is checked against them.
    DistinctFiles distinct(files);
    // A file already listed under another path (a link to it) is told, not
    // listed twice; one listed under this very path is simply there.
    auto is_new = [&](const QString& candidate) {
        const std::optional<QString> first = distinct.take(candidate);
        // Both paths are filled in by one arg() call; in two calls, a "%2" inside the first path
        // would be taken for the second's place.
        if (first && *first != candidate)
            _log(QStringLiteral("Skipped (same file as %1): %2\n")
                     .arg(QDir::toNativeSeparators(*first), QDir::toNativeSeparators(candidate)));
        return !first;
    };
    if (is_undecodable_path(path)) {
        _log(QStringLiteral("Skipped (file name is not valid UTF-8): %1\n").arg(shown_file_name(path)));
        return;
    }
    if (info.isFile()) {
        // The type is asked first, so a file that is not accepted never gets a message about being
        // listed twice.
        if (is_accepted_audio_file(path) && is_new(path)) {
            // Marking has to follow _apply, since the model ignores a status for a path it does
            // not list.
            _apply(files << path);
            _mark_if_not_audio(path);
        }
        return;
    }
    if (!info.isDir())
        return;
    const QStringList collected = collect_folder_audio_files(path);
    if (collected.isEmpty()) {
        _log(QStringLiteral("No WAV, FLAC or M4A files in folder: %1\n").arg(QDir::toNativeSeparators(path)));
        return;
    }
    int added_count = 0;
    for (const QString& entry : collected) {
        if (is_undecodable_path(entry)) {
            _log(QStringLiteral("Skipped (file name is not valid UTF-8): %1\n").arg(shown_file_name(entry)));
            continue;
        }
        const QString native = QDir::toNativeSeparators(entry);
        if (!is_new(native))
            continue;
        files << native;
        ++added_count;
    }
    _log(QStringLiteral("Added %1 file(s) from folder: %2\n").arg(added_count).arg(QDir(path).dirName()));
    // Taken before _apply, while the list still has its old length. With 10 files listed and 3
    // added, this is 10 and the loop marks rows 10 to 12.
    const qsizetype first_new = input_files().size();
    _apply(files);
    for (qsizetype i = first_new; i < input_files().size(); ++i)
        _mark_if_not_audio(input_files()[i]);
}

// A ".wav" that holds no audio the program can read is marked as soon as
// it is listed, not only when a run reaches it.
void FileListPanel::_mark_if_not_audio(const QString& path)
{
    // Other types are not opened here, and neither is a path that is no longer a file.
    if (!path.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive) || !QFileInfo(path).isFile())
        return;
    // The short detail goes in the status column, the reader's own error in the longer note.
    if (const SoundFileInfoResult read = read_sound_file_info(path); !read.info)
        set_status(path, RowStatus::Skipped, QStringLiteral("not audio"),
                   QStringLiteral("Not a WAV file the program can read: ") + read.error);
}

// The selection holds an index for every cell of a selected row, so each row would come up once
// per column; it is kept once. The ascending order matters to callers: remove_selected takes the
// first as the topmost, and _move works through them in order.
QList<int> FileListPanel::_selected_rows() const
{
    QList<int> rows;
    for (const QModelIndex& index : file_listbox->selectionModel()->selectedIndexes())
        if (!rows.contains(index.row()))
            rows << index.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

void FileListPanel::_update_buttons()
{
    const bool any = _editable && file_listbox->selectionModel()->hasSelection();
    remove_button->setEnabled(any);
    up_button->setEnabled(any);
    down_button->setEnabled(any);
    // Clear needs no selection, only something in the list.
    clear_button->setEnabled(_editable && !input_files().isEmpty());
}

void FileListPanel::remove_selected()
{
    const QList<int> rows = _selected_rows();
    if (rows.isEmpty())
        return;
    QStringList files;
    for (int row = 0; row < input_files().size(); ++row)
        if (!rows.contains(row))
            files << input_files()[row];
    // The row that took the first removed one's place, or the new last.
    const int next = std::min(rows.constFirst(), static_cast<int>(files.size()) - 1);
    _apply(files, next >= 0 ? QList<int>{next} : QList<int>{});
}

void FileListPanel::clear_files()
{
    _apply({});
}

// Moves the selected rows by `step`, -1 for up and 1 for down, each by swapping with its
// neighbour. With rows 1 and 2 of four moving down, 2 goes to 3 first and then 1 to 2, so the pair
// keeps its order.
void FileListPanel::_move(int step)
{
    const QList<int> rows = _selected_rows();
    if (rows.isEmpty())
        return;
    QStringList files = input_files();
    QList<int> moved;
    // Rows taken in the direction of the move, so that a block moves whole;
    // a row at the end, or behind one that could not move, stays.
    QList<int> order = rows;
    if (step > 0)
        std::reverse(order.begin(), order.end());
    QList<int> stuck;
    for (const int row : order) {
        const int to = row + step;
        // With rows 0 and 1 moving up, 0 has nowhere to go and is stuck, and 1 is stuck behind it;
        // without that check they would swap with each other. Stuck rows go in `moved` too, so
        // that they stay selected.
        if (to < 0 || to >= files.size() || stuck.contains(to)) {
            stuck << row;
            moved << row;
            continue;
        }
        files.swapItemsAt(row, to);
        moved << to;
    }
    std::sort(moved.begin(), moved.end());
    _apply(files, moved);
}

void FileListPanel::move_up()
{
    _move(-1);
}

void FileListPanel::move_down()
{
    _move(1);
}

void FileListPanel::sort_by_name()
{
    _apply(sorted_by_name(input_files()));
}

void FileListPanel::sort_by_track_number()
{
    _apply(sorted_by_track_number(input_files()));
}

void FileListPanel::sort_by_column(int column, Qt::SortOrder order)
{
    if (!_editable)
        return;
    QStringList sorted;
    if (column == FileListModel::NumberColumn || column == FileListModel::NameColumn) {
        sorted = column == FileListModel::NumberColumn ? sorted_by_track_number(input_files())
                                                       : sorted_by_name(input_files());
        // Turning the finished list round also turns round tracks that compare equal, unlike the
        // stable sort used for the other columns.
        if (order == Qt::DescendingOrder)
            std::reverse(sorted.begin(), sorted.end());
    } else {
        // Rows with a value in their order, then those without.
        std::vector<std::pair<QVariant, QString>> keyed;
        QStringList without;
        for (int row = 0; row < _model->rowCount(); ++row) {
            const QVariant key = _model->index(row, column).data(FileListModel::SortRole);
            if (key.isValid())
                keyed.emplace_back(key, input_files()[row]);
            else
                without << input_files()[row];
        }
        // Stable, so rows with equal values keep their order whichever way the sort goes. Values
        // that cannot be compared are neither less nor greater and count as equal.
        std::stable_sort(keyed.begin(), keyed.end(), [order](const auto& a, const auto& b) {
            const QPartialOrdering compared = QVariant::compare(a.first, b.first);
            return order == Qt::AscendingOrder ? compared == QPartialOrdering::Less
                                               : compared == QPartialOrdering::Greater;
        });
        for (const auto& [key, path] : keyed)
            sorted << path;
        sorted << without;
    }
    // The selected tracks stay selected where they went.
    QList<int> selected;
    // Looked up before _apply, while the selected row numbers still refer to the old list.
    for (const int row : _selected_rows())
        selected << static_cast<int>(sorted.indexOf(input_files()[row]));
    std::sort(selected.begin(), selected.end());
    _apply(sorted, selected);
    // Has to follow _apply, which clears the sorted column and hides the arrow on every change.
    _sorted_column = column;
    _sorted_order = order;
    file_listbox->header()->setSortIndicator(column, order);
    file_listbox->header()->setSortIndicatorShown(true);
}

void FileListPanel::_on_heading_clicked(int column)
{
    // The first click on a heading sorts upwards, the next on the same one downwards, then upwards
    // again. After any other change to the list no column counts as sorted, so a click starts
    // upwards.
    const Qt::SortOrder order = column == _sorted_column && _sorted_order == Qt::AscendingOrder ? Qt::DescendingOrder
                                                                                                 : Qt::AscendingOrder;
    sort_by_column(column, order);
}

// The current list goes to _redo before the last one comes back, so redo can return to it. The
// history holds paths only: a file brought back after its removal starts without a status, and
// nothing is selected.
void FileListPanel::undo()
{
    if (!_editable || _undo.empty())
        return;
    _redo.push_back(input_files());
    const QStringList previous = _undo.back();
    _undo.pop_back();
    _apply(previous, {}, false);
}

// The mirror of undo. The current list is put on _undo here because _apply, told that this is not
// undoable, neither adds a step nor clears what is left to redo.
void FileListPanel::redo()
{
    if (!_editable || _redo.empty())
        return;
    _undo.push_back(input_files());
    const QStringList next = _redo.back();
    _redo.pop_back();
    _apply(next, {}, false);
}

void FileListPanel::set_status(const QString& path, RowStatus status, const QString& detail, const QString& note)
{
    _model->set_status(path, status, detail, note);
}

void FileListPanel::clear_statuses()
{
    _model->clear_statuses();
}

// Shows the total that _apply has just added up, so it must run after that sum.
void FileListPanel::update_file_info()
{
    file_info->setText(file_info_text(static_cast<int>(input_files().size()), _total_duration));
}

}  // namespace tonvale::gui
