#pragma once

#include "run/library_run.h"

#include <QGroupBox>
#include <QString>

#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;

namespace tonvale::gui {

// "Library": the albums of a library run, a row each, with what the run
// will do with each before it starts (to do and why, or up to date) and,
// as each one settles, how it ended and why. Shown in the list's place
// from the plan to the next change of the list. The album under way is the
// current one, unless the reader picks another.
class LibraryPanel : public QGroupBox {
    Q_OBJECT
public:
    enum Column { AlbumColumn, TracksColumn, PlanColumn, ResultColumn, COLUMN_COUNT };

    // An album found, and what a run will do with it.
    struct PlannedAlbum {
        QString name;
        int tracks = 0;
        bool up_to_date = false;
        QString why;  // why it is to do ("no record", "an input changed")
    };

    explicit LibraryPanel(QWidget* parent = nullptr);

    // The albums found under `root`; every result empty.
    void show_plan(const QString& root, const std::vector<PlannedAlbum>& albums);
    // The album `index` is under way.
    void album_started(int index);
    // The album `index` settled: its ending, and its detail after a colon.
    void album_ended(int index, const LibraryAlbumRun& run);
    // The run is over: albums it never reached say so.
    void run_stopped(bool cancelled);

    QString text(int index, Column column) const;
    int album_count() const;

    QLabel* root_label;
    QTreeWidget* albums;
    // The current album's whole row, in words: its name, its plan and its
    // result, wrapped, for results longer than their column.
    QLabel* current_label;
    QPushButton* back_button;

signals:
    // "Show Input Files" was pressed.
    void back_requested();

private:
    void _show_current();
    // Whether the current row follows the album under way: until the
    // reader picks another.
    bool _follow_run = true;
    bool _moving = false;
};

}  // namespace tonvale::gui
