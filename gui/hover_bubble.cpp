/*
 * Opens and closes bubbles from event filters: one watcher answers a widget's enter and leave
 * events, the other the mouse moves over a list's viewport. Each watcher holds at most one bubble
 * and closes it when the pointer leaves, when the watched widget hides or when the watcher itself
 * is destroyed. The filters only look on, so events still reach their widgets.
 */
#include "hover_bubble.h"

#include "file_list_model.h"

#include <QEvent>
#include <QFont>
#include <QAbstractItemView>
#include <QMouseEvent>

namespace tonvale::gui {

HoverBubble::HoverBubble(const QString& text) : QLabel(text)
{
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput
                   | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // A bubble has no parent to delete it, so closing it is what frees it.
    setAttribute(Qt::WA_DeleteOnClose);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A path or note with markup characters in it is shown as it is written.
    setTextFormat(Qt::PlainText);
    setFont(QFont(QStringLiteral("Arial"), 9));
    setStyleSheet(QStringLiteral(
        "QLabel { background-color: #ffffe0; color: black; border: 1px solid black; padding: 3px 5px; }"));
    // Comes after the text, font and style sheet, since the size depends on all three.
    adjustSize();
}

void HoverBubble::show_at(const QPoint& global_position)
{
    move(global_position);
    show();
}

ToolTip::ToolTip(QWidget* widget, QString text) : QObject(widget), widget(widget), text(std::move(text))
{
    widget->installEventFilter(this);
}

ToolTip::~ToolTip()
{
    on_leave();
}

void ToolTip::on_enter()
{
    if (tooltip_window || text.isEmpty())
        return;
    tooltip_window = new HoverBubble(text);
    tooltip_window->show_at(widget->mapToGlobal(QPoint(0, 0)) + QPoint(25, 25));
}

void ToolTip::on_leave()
{
    if (tooltip_window)
        tooltip_window->close();
    // close() leaves the deletion to the event loop, so the pointer is cleared here; otherwise a
    // quick re-entry would still find the old bubble and show none.
    tooltip_window = nullptr;
}

bool ToolTip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == widget) {
        if (event->type() == QEvent::Enter)
            on_enter();
        else if (event->type() == QEvent::Leave || event->type() == QEvent::Hide)
            on_leave();
    }
    return false;
}

ListboxToolTip::ListboxToolTip(QAbstractItemView* listbox) : QObject(listbox), listbox(listbox)
{
    // Without tracking, mouse moves arrive only while a button is held down.
    listbox->setMouseTracking(true);
    listbox->viewport()->setMouseTracking(true);
    listbox->viewport()->installEventFilter(this);
}

ListboxToolTip::~ListboxToolTip()
{
    hide_tooltip();
}

void ListboxToolTip::on_motion(const QPoint& position)
{
    // Looks up the row at the left edge, so only the pointer's height decides which row is meant.
    const QModelIndex index = listbox->indexAt(QPoint(0, position.y()));
    if (!index.isValid()) {
        hide_tooltip();
        return;
    }
    const QRect box = listbox->visualRect(index);
    if (box.isEmpty() || position.y() < box.top() || position.y() > box.bottom()) {
        hide_tooltip();
        return;
    }
    const int row = index.row();
    // The bubble stays where it first appeared on this row, with the text it had then; a changed
    // note shows once the row is entered again.
    if (row == current_index && tooltip_window)
        return;
    hide_tooltip();
    current_index = row;
    const QString path = index.data(FileListModel::PathRole).toString();
    const QString note = index.data(FileListModel::NoteRole).toString();
    tooltip_window = new HoverBubble(note.isEmpty() ? path : path + QLatin1Char('\n') + note);
    tooltip_window->show_at(listbox->viewport()->mapToGlobal(position) + QPoint(15, 15));
}

void ListboxToolTip::on_leave()
{
    hide_tooltip();
}

void ListboxToolTip::hide_tooltip()
{
    current_index = -1;
    if (tooltip_window)
        tooltip_window->close();
    tooltip_window = nullptr;
}

bool ListboxToolTip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == listbox->viewport()) {
        if (event->type() == QEvent::MouseMove)
            on_motion(static_cast<QMouseEvent*>(event)->position().toPoint());
        else if (event->type() == QEvent::Leave || event->type() == QEvent::Hide)
            on_leave();
    }
    return false;
}

}  // namespace tonvale::gui
