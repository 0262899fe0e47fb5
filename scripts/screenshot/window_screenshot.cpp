// Opens the real window on the current display, optionally runs the listed
// album through it, and saves a picture of the screen where the window is:
// at once, once the run is done (with the Loudness tab shown, or with the
// run's closing dialog open), or while the run is under way. With
// --library it runs the library under ROOT instead and takes the picture
// once the bar is past two thirds of the way.
// Used by scripts/screenshot.sh under Xvfb.
//
//   tonvale_window_screenshot OUT.png [--run] [--analyse] [--tab loudness] [--ending] [--mid-run] [--size WxH]
//                             [--library ROOT] PATH...
//
// --size resizes the window first (the window keeps to its minimum size).

#include "app_start.h"
#include "dialogs.h"
#include "tonvale_gui.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// Closing dialogs would stop the run; the picture wants the window as it is.
// The run's ending is shown for real when it is what the picture is of:
// `before_ending` then takes the picture while it is open.
class QuietDialogs : public tonvale::gui::Dialogs {
public:
    std::function<void()> before_ending;

    bool run_ending(QWidget* parent, tonvale::DialogKind kind, const QString& title, const QString& text,
                    bool offer_folder) override
    {
        std::printf("dialog: %s\n", title.toUtf8().constData());
        if (!before_ending)
            return false;
        before_ending();
        return Dialogs::run_ending(parent, kind, title, text, offer_folder);
    }
    bool start_or_cancel(QWidget*, const QString& title, const QString& text) override
    {
        std::printf("dialog: %s: %s\n", title.toUtf8().constData(), text.toUtf8().constData());
        return true;
    }
    void information(QWidget*, const QString& title, const QString&) override
    {
        std::printf("dialog: %s\n", title.toUtf8().constData());
    }
    void error(QWidget*, const QString& title, const QString& text) override
    {
        std::printf("error dialog: %s: %s\n", title.toUtf8().constData(), text.toUtf8().constData());
    }
};

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStringList arguments = QApplication::arguments().mid(1);
    if (arguments.isEmpty()) {
        std::fputs("usage: tonvale_window_screenshot OUT.png [--run] [--analyse] [--tab loudness] [--ending] [--mid-run] [--size WxH] "
                   "PATH...\n",
                   stderr);
        return 2;
    }
    const QString out = arguments.takeFirst();
    bool run = false;
    bool loudness_tab = false;
    bool ending = false;
    bool mid_run = false;
    bool analyse = false;
    QSize size;
    QString library;
    QStringList paths;
    for (int i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--run"))
            run = true;
        else if (arguments[i] == QLatin1String("--analyse"))
            run = analyse = true;
        else if (arguments[i] == QLatin1String("--ending"))
            run = ending = true;
        else if (arguments[i] == QLatin1String("--mid-run"))
            run = mid_run = true;
        else if (arguments[i] == QLatin1String("--size") && i + 1 < arguments.size()) {
            const QStringList sides = arguments[++i].split(QLatin1Char('x'));
            size = QSize(sides.value(0).toInt(), sides.value(1).toInt());
        }
        else if (arguments[i] == QLatin1String("--library") && i + 1 < arguments.size())
            library = arguments[++i];
        else if (arguments[i] == QLatin1String("--tab") && i + 1 < arguments.size())
            loudness_tab = arguments[++i] == QLatin1String("loudness");
        else
            paths << arguments[i];
    }

    QuietDialogs quiet;
    tonvale::gui::ScopedDialogs scoped(quiet);
    tonvale::gui::TonvaleGUI window({paths, std::nullopt});
    const QString icon = tonvale::gui::get_icon_path();
    if (!icon.isEmpty())
        window.setWindowIcon(QIcon(icon));
    window.move(0, 0);
    if (size.isValid())
        window.resize(size);
    window.show();

    auto take_picture = [&](int delay_ms = 1500) {
        QTimer::singleShot(delay_ms, &app, [&] {
            const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
            const QPixmap picture = screen.copy(window.frameGeometry());
            const bool saved = picture.save(out, "PNG");
            std::printf("%s %s\n", saved ? "saved" : "could not save", out.toUtf8().constData());
            QApplication::exit(saved ? 0 : 1);
        });
    };
    if (ending)
        quiet.before_ending = [&] { take_picture(1000); };
    if (mid_run || !library.isEmpty()) {
        // Once the bar is past a third of the way (two thirds of a library).
        const int thirds = library.isEmpty() ? 1 : 2;
        auto* watch = new QTimer(&app);
        QObject::connect(watch, &QTimer::timeout, &app, [&, watch, thirds] {
            const auto* progress = window.findChild<QProgressBar*>(QStringLiteral("progress"));
            if (progress->value() * 3 >= progress->maximum() * thirds) {
                watch->stop();
                take_picture(0);
            }
        });
        watch->start(50);
        QTimer::singleShot(1000, &window, [&] {
            if (library.isEmpty())
                window.start_processing();
            else
                window.start_library_run(library);
        });
    } else if (run) {
        QObject::connect(&window, &tonvale::gui::TonvaleGUI::run_finished, &app, [&] {
            window.process_log_queue();
            if (loudness_tab)
                window.findChild<QTabWidget*>(QStringLiteral("log_tabs"))->setCurrentIndex(1);
            if (!ending)
                take_picture();
        });
        QTimer::singleShot(1000, &window, [&] {
            if (analyse)
                window.start_analysis();
            else
                window.start_processing();
        });
    } else {
        take_picture();
    }
    return QApplication::exec();
}
