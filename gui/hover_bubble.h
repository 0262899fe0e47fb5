#pragma once

#include <QHash>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QStringList>

class QAbstractItemView;

namespace tonvale::gui {

// The small yellow bubble of the list rows and the setting labels. Unlike
// Qt's own tool tips it shows at once, where it is put, and stays until it
// is hidden; it takes no input, so the pointer passing over it changes nothing.
class HoverBubble : public QLabel {
public:
    explicit HoverBubble(const QString& text);
    void show_at(const QPoint& global_position);
};

// A bubble for one widget: shown 25 pixels right of and below the widget's
// top-left corner when the pointer enters it, gone when it leaves.
class ToolTip : public QObject {
public:
    ToolTip(QWidget* widget, QString text);
    ~ToolTip() override;

    void on_enter();
    void on_leave();

    QWidget* widget;
    QString text;
    QPointer<HoverBubble> tooltip_window;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The bubble of the file list: the full path of the row under the pointer
// (the model's PathRole), and what became of it (its NoteRole) under it,
// shown 15 pixels right of and below the pointer, kept while the pointer
// stays on the row.
class ListboxToolTip : public QObject {
public:
    explicit ListboxToolTip(QAbstractItemView* listbox);
    ~ListboxToolTip() override;

    // `position` is in the list's viewport.
    void on_motion(const QPoint& position);
    void on_leave();
    void hide_tooltip();

    QAbstractItemView* listbox;
    QPointer<HoverBubble> tooltip_window;
    int current_index = -1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace tonvale::gui
