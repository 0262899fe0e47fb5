#include "file_list_panel.h"

#include "dialogs.h"
#include "hover_bubble.h"
#include "remembered.h"
#include "run/input_list.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace tonvale::gui {

namespace {

QStringList local_paths(const QMimeData* data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths << QDir::toNativeSeparators(url.toLocalFile());
    return paths;
}

QPushButton* narrow_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    const int width = button->fontMetrics().horizontalAdvance(QStringLiteral("000")) + 16;
    button->setFixedWidth(width);
    return button;
}

}  // namespace

FileListBox::FileListBox(QWidget* parent) : QListWidget(parent)
{
    // Drags arrive at the viewport, the widget inside the scroll area.
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void FileListBox::dragEnterEvent(QDragEnterEvent* event)
{
    if (!local_paths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void FileListBox::dragMoveEvent(QDragMoveEvent* event)
{
    if (!local_paths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void FileListBox::dropEvent(QDropEvent* event)
{
    const QStringList paths = local_paths(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit paths_dropped(paths);
}

FileListPanel::FileListPanel(std::function<void(const QString&)> log, QWidget* parent)
    : QGroupBox(QStringLiteral("Input Files"), parent), _log(std::move(log))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(0);

    file_listbox = new FileListBox(this);
    // Ten rows high at its natural size.
    file_listbox->setMinimumHeight(file_listbox->fontMetrics().height() * 10 / 2);
    layout->addWidget(file_listbox, 1);
    listbox_tooltip = new ListboxToolTip(file_listbox, &_input_files, &_notes);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 5, 0, 0);
    buttons->setSpacing(4);
    add_files_button = new QPushButton(QStringLiteral("Add Files"), this);
    add_folder_button = new QPushButton(QStringLiteral("Add Folder"), this);
    remove_button = new QPushButton(QStringLiteral("Remove"), this);
    clear_button = new QPushButton(QStringLiteral("Clear"), this);
    up_button = narrow_button(QStringLiteral("↑"), this);
    down_button = narrow_button(QStringLiteral("↓"), this);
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
    connect(file_listbox, &FileListBox::paths_dropped, this, [this](const QStringList& paths) {
        for (const QString& path : paths)
            add_file_or_folder(path);
    });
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

void FileListPanel::add_files()
{
    const QStringList chosen = dialogs().open_files(
        window(), QStringLiteral("Select Audio Files"), remembered_folder(QStringLiteral("add_files"), QDir::homePath()),
        QStringLiteral("Audio Files (*.wav *.flac *.m4a);;WAV Files (*.wav);;FLAC Files (*.flac);;"
                       "M4A Files (*.m4a);;All Files (*)"));
    if (!chosen.isEmpty())
        remember_folder(QStringLiteral("add_files"), chosen.constFirst());
    for (const QString& path : chosen)
        add_file_or_folder(path);
}

void FileListPanel::add_folder()
{
    const QString folder = dialogs().existing_folder(window(), QStringLiteral("Select Folder"),
                                                     remembered_folder(QStringLiteral("add_folder"), QDir::homePath()));
    if (folder.isEmpty())
        return;
    // The album's parent next time: the next album is likely its sibling.
    remember_folder(QStringLiteral("add_folder"), folder);
    add_file_or_folder(folder);
}

QString FileListPanel::_row_text(int row) const
{
    const QString path = _input_files.at(row);
    const QString status = _statuses.value(path);
    return QFileInfo(path).fileName() + (status.isEmpty() ? QString() : QStringLiteral(" — ") + status);
}

void FileListPanel::set_status(const QString& path, const QString& status, const QString& note)
{
    const qsizetype row = _input_files.indexOf(path);
    if (row < 0)
        return;
    if (status.isEmpty()) {
        _statuses.remove(path);
        _notes.remove(path);
    } else {
        _statuses.insert(path, status);
        _notes.insert(path, note);
    }
    file_listbox->item(static_cast<int>(row))->setText(_row_text(static_cast<int>(row)));
}

void FileListPanel::clear_statuses()
{
    _statuses.clear();
    _notes.clear();
    for (int row = 0; row < file_listbox->count(); ++row)
        file_listbox->item(row)->setText(_row_text(row));
}

void FileListPanel::_append(const QString& path)
{
    _input_files << path;
    file_listbox->addItem(QFileInfo(path).fileName());
    _total_duration += get_audio_duration(path);
}

void FileListPanel::add_file_or_folder(const QString& path)
{
    const QFileInfo info(path);
    if (info.isFile()) {
        if (is_accepted_audio_file(path) && !_input_files.contains(path)) {
            _append(path);
            update_file_info();
            emit list_changed();
        }
        return;
    }
    if (!info.isDir())
        return;
    const QStringList collected = collect_folder_audio_files(path);
    if (collected.isEmpty())
        return;
    int added_count = 0;
    for (const QString& entry : collected) {
        const QString native = QDir::toNativeSeparators(entry);
        if (_input_files.contains(native))
            continue;
        _append(native);
        ++added_count;
    }
    _log(QStringLiteral("Added %1 file(s) from folder: %2\n").arg(added_count).arg(QDir(path).dirName()));
    update_file_info();
    emit list_changed();
}

std::optional<int> FileListPanel::_selected_row_or_say(const QString& text)
{
    const QList<QListWidgetItem*> selected = file_listbox->selectedItems();
    if (selected.isEmpty()) {
        dialogs().information(window(), QStringLiteral("No Selection"), text);
        return std::nullopt;
    }
    return file_listbox->row(selected.constFirst());
}

void FileListPanel::remove_selected()
{
    const std::optional<int> row = _selected_row_or_say(QStringLiteral("Please select a file to remove."));
    if (!row)
        return;
    const int i = *row;
    const double duration = get_audio_duration(_input_files.at(i));
    _statuses.remove(_input_files.at(i));
    _notes.remove(_input_files.at(i));
    _input_files.removeAt(i);
    delete file_listbox->takeItem(i);
    _total_duration = std::max(0.0, _total_duration - duration);
    update_file_info();
    emit list_changed();
    file_listbox->clearSelection();
    if (!_input_files.isEmpty()) {
        const int next = std::min(i, static_cast<int>(_input_files.size()) - 1);
        file_listbox->setCurrentRow(next, QItemSelectionModel::ClearAndSelect);
    }
}

void FileListPanel::clear_files()
{
    _input_files.clear();
    _statuses.clear();
    _notes.clear();
    file_listbox->clear();
    listbox_tooltip->hide_tooltip();
    _total_duration = 0.0;
    update_file_info();
    emit list_changed();
}

void FileListPanel::_move(int from, int to)
{
    _input_files.swapItemsAt(from, to);
    delete file_listbox->takeItem(from);
    file_listbox->insertItem(to, _row_text(to));
    file_listbox->clearSelection();
    file_listbox->setCurrentRow(to, QItemSelectionModel::ClearAndSelect);
    file_listbox->scrollToItem(file_listbox->item(to));
}

void FileListPanel::move_up()
{
    const std::optional<int> row = _selected_row_or_say(QStringLiteral("Please select a file to move."));
    if (row && *row > 0)
        _move(*row, *row - 1);
}

void FileListPanel::move_down()
{
    const std::optional<int> row = _selected_row_or_say(QStringLiteral("Please select a file to move."));
    if (row && *row < _input_files.size() - 1)
        _move(*row, *row + 1);
}

void FileListPanel::update_file_info()
{
    file_info->setText(file_info_text(static_cast<int>(_input_files.size()), _total_duration));
}

}  // namespace tonvale::gui
