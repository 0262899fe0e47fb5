/*
 * Fills a table with one row per planned album and rewrites the rows' results as the run reports
 * them. show_plan comes first, because the later calls find an album by its place in that plan.
 * The results live only in the table's cells: the line below the table and the closing sweep both
 * read their text back from there. A pair of flags tells the panel's own moves of the current row
 * from the reader's.
 */
#include "library_panel.h"

#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tonvale::gui {

namespace {

// Compares the bare ending, without the detail that album_ended adds for display; both words must
// match the run's endings exactly.
bool is_problem(const QString& ending)
{
    return ending == QLatin1String("failed") || ending == QLatin1String("written with problems");
}

}  // namespace

LibraryPanel::LibraryPanel(QWidget* parent) : QGroupBox(QStringLiteral("Library"), parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(4);
    root_label = new QLabel(this);
    root_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(root_label);

    albums = new QTreeWidget(this);
    albums->setRootIsDecorated(false);
    albums->setUniformRowHeights(true);
    albums->setAllColumnsShowFocus(true);
    albums->setSelectionMode(QAbstractItemView::SingleSelection);
    albums->setHeaderLabels({QStringLiteral("Album"), QStringLiteral("Tracks"), QStringLiteral("Before the run"),
                             QStringLiteral("Result")});
    albums->setAccessibleName(QStringLiteral("Library albums"));
    QHeaderView* heading = albums->header();
    heading->setStretchLastSection(true);
    heading->setSectionResizeMode(AlbumColumn, QHeaderView::ResizeToContents);
    heading->setSectionResizeMode(TracksColumn, QHeaderView::ResizeToContents);
    heading->setSectionResizeMode(PlanColumn, QHeaderView::ResizeToContents);
    albums->setMinimumHeight(albums->fontMetrics().height() * 9);
    layout->addWidget(albums, 1);
    current_label = new QLabel(this);
    current_label->setWordWrap(true);
    current_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    current_label->setAccessibleName(QStringLiteral("Current album"));
    layout->addWidget(current_label);
    // Changes of the current row made by the panel itself arrive here too, while setCurrentItem is
    // still running. _moving marks those, so only a pick by the reader ends the following.
    connect(albums, &QTreeWidget::currentItemChanged, this, [this] {
        if (!_moving)
            _follow_run = false;
        _show_current();
    });

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    back_button = new QPushButton(QStringLiteral("Show &Input Files"), this);
    back_button->setToolTip(QStringLiteral("Back to the list of files"));
    buttons->addWidget(back_button);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(back_button, &QPushButton::clicked, this, &LibraryPanel::back_requested);
}

void LibraryPanel::show_plan(const QString& root, const std::vector<PlannedAlbum>& planned)
{
    root_label->setText(QStringLiteral("Library: ") + QDir::toNativeSeparators(root));
    // Emptying the table may change the current row, which must not count as the reader's pick.
    _moving = true;
    albums->clear();
    _moving = false;
    // Each new plan follows the run again, even if the reader had picked a row during the last
    // one. A pick made after this, before the run starts, turns it off again.
    _follow_run = true;
    current_label->clear();
    for (const PlannedAlbum& album : planned) {
        // Constructing the item with the tree appends it, so row i stays album i of the plan;
        // sorting the table would break the index that the other methods use.
        auto* item = new QTreeWidgetItem(albums);
        item->setText(AlbumColumn, album.name);
        item->setToolTip(AlbumColumn, album.name);
        item->setText(TracksColumn, QString::number(album.tracks));
        item->setTextAlignment(TracksColumn, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(PlanColumn, album.up_to_date ? QStringLiteral("up to date")
                                                   : QStringLiteral("to do (%1)").arg(album.why));
    }
}

void LibraryPanel::album_started(int index)
{
    // An index outside the plan gives null and is ignored.
    if (QTreeWidgetItem* item = albums->topLevelItem(index)) {
        item->setText(ResultColumn, QStringLiteral("working"));
        if (_follow_run) {
            _moving = true;
            albums->setCurrentItem(item);
            _moving = false;
            albums->scrollToItem(item);
        }
        // A new cell text does not signal a change of current row, so the line below is refreshed
        // by hand, here and wherever else a result changes.
        _show_current();
    }
}

void LibraryPanel::_show_current()
{
    const QTreeWidgetItem* item = albums->currentItem();
    if (!item) {
        current_label->clear();
        return;
    }
    const QString result = item->text(ResultColumn);
    // The result takes the plan's place once there is one: "Name: to do (no record)" becomes
    // "Name: working", then for example "Name: failed: " and the detail.
    current_label->setText(item->text(AlbumColumn) + QStringLiteral(": ")
                           + (result.isEmpty() ? item->text(PlanColumn) : result));
}

void LibraryPanel::album_ended(int index, const LibraryAlbumRun& run)
{
    QTreeWidgetItem* item = albums->topLevelItem(index);
    if (!item)
        return;
    const QString text = run.detail.isEmpty() ? run.ending : run.ending + QStringLiteral(": ") + run.detail;
    item->setText(ResultColumn, text);
    // The tool tip holds the whole text, as the column may be too narrow for it.
    item->setToolTip(ResultColumn, text);
    QFont font = item->font(ResultColumn);
    // Set either way, so the weight always matches the latest ending.
    font.setBold(is_problem(run.ending));
    item->setFont(ResultColumn, font);
    _show_current();
}

void LibraryPanel::run_stopped(bool cancelled)
{
    for (int index = 0; index < albums->topLevelItemCount(); ++index) {
        QTreeWidgetItem* item = albums->topLevelItem(index);
        const QString result = item->text(ResultColumn);
        // An album still marked as working never got an ending, so it counts as not reached.
        // Results written by album_ended are kept, which is why this belongs after the last of
        // those calls.
        if (result.isEmpty() || result == QLatin1String("working"))
            item->setText(ResultColumn, cancelled ? QStringLiteral("not reached: the run was cancelled")
                                                  : QStringLiteral("not reached"));
    }
    _show_current();
}

QString LibraryPanel::text(int index, Column column) const
{
    const QTreeWidgetItem* item = albums->topLevelItem(index);
    return item ? item->text(column) : QString();
}

int LibraryPanel::album_count() const
{
    return albums->topLevelItemCount();
}

}  // namespace tonvale::gui
