/*
 * Builds the settings side of the window as one three-column grid and moves values between its
 * rows and a PanelSettings. The constructor fills the grid from top to bottom, group by group,
 * starting the rows at the defaults. From then on the SettingRow objects hold the live values:
 * settings() reads them out, set_settings() writes them back, and the group resets write defaults
 * into their own rows. A new setting therefore needs an entry in the constructor, in settings(),
 * in set_settings() and in its group's reset.
 */
#include "settings_panel.h"

#include "dialogs.h"
#include "engine/worker_count.h"
#include "setting_row.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>

namespace tonvale::gui {

namespace {

// The bottom margin of 10 is the gap to the group's first slider, since the grid itself adds no
// vertical spacing.
QLabel* group_heading(const QString& text, QWidget* parent)
{
    auto* heading = new QLabel(text, parent);
    heading->setFont(QFont(QStringLiteral("Arial"), 10, QFont::Bold));
    heading->setContentsMargins(0, 0, 0, 10);
    return heading;
}

QFrame* separator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

// The processor count is settled once here and kept, so a later reset gives the same worker
// default as the one the rows start with.
SettingsPanel::SettingsPanel(std::optional<int> logical_processors, QWidget* parent)
    : QWidget(parent), _logical_processors(logical_processors.value_or(QThread::idealThreadCount()))
{
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(1, 1);
    // The next free grid row, advanced by whatever is added, so the order of the calls is the
    // order on screen. The first group takes its heading in row 0, its settings in 1 to 4, spacer,
    // button and spacer in 5 to 7, the line and its spacer in 8 and 9; the next heading lands in
    // 10.
    int row = 0;
    const PanelSettings defaults = default_settings();

    auto add_row = [&](SettingDefinition definition, double initial) {
        return new SettingRow(std::move(definition), initial, this, grid, row++);
    };
    // Uses up three grid rows: the button across all three columns with a 10 pixel spacer above
    // and below. With `this` as the connection's context, the command cannot run after the panel
    // is gone.
    auto add_reset = [&](const QString& group, std::function<void()> command) {
        auto* button = new QPushButton(QStringLiteral("Reset to Default"), this);
        // Three buttons of one text: a screen reader tells them by their group.
        button->setAccessibleName(QStringLiteral("Reset %1 to Default").arg(group));
        button->setToolTip(QStringLiteral("Reset the %1 settings to their defaults").arg(group));
        grid->addItem(new QSpacerItem(0, 10), row++, 0);
        grid->addWidget(button, row++, 0, 1, 3, Qt::AlignHCenter);
        grid->addItem(new QSpacerItem(0, 10), row++, 0);
        connect(button, &QPushButton::clicked, this, std::move(command));
        return button;
    };
    auto add_separator = [&] {
        grid->addWidget(separator(this), row++, 0, 1, 3);
        grid->addItem(new QSpacerItem(0, 10), row++, 0);
    };
    const auto Decimals = Reduction::Decimals;
    const auto IntegerPart = Reduction::IntegerPart;

    grid->addWidget(group_heading(QStringLiteral("Processing"), this), row++, 0, 1, 3);
    var_target_tp = add_row({QStringLiteral("Target True Peak (dB)"), -20.0, 0.0, Decimals, 1,
                             QStringLiteral("Target peak level of the audio.\n"
                                            "Typically set to -0.5dB to prevent clipping.")},
                            defaults.target_tp);
    // IntegerPart drops the fraction, so a slider position standing for 10.9 stores 10, and
    // settings() can cast the value to int without losing anything.
    var_max_iter = add_row({QStringLiteral("Max Iterations"), 1, 20, IntegerPart, 0,
                            QStringLiteral("Maximum number of LUFS adjustment iterations.\n"
                                           "10 iterations are usually sufficient.")},
                           defaults.max_iter);
    var_max_workers = add_row({QStringLiteral("Max Workers"), 1, 16, IntegerPart, 0,
                               QStringLiteral("Number of parallel worker threads.\n"
                                              "Adjust based on CPU cores for faster processing.")},
                              defaults.max_workers);
    // Three decimals are needed by a range that begins at 0.001: with one decimal, 0.04 would be
    // stored as 0.0.
    var_tp_convergence = add_row({QStringLiteral("TP Convergence (dB)"), 0.001, 0.1, Decimals, 3,
                                  QStringLiteral("True Peak convergence band.\n"
                                                 "The loudest true peak ends this close under the limit, never over it.")},
                                 defaults.tp_convergence);
    reset_processing_button = add_reset(QStringLiteral("Processing"), [this] { reset_processing_settings(); });
    add_separator();

    grid->addWidget(group_heading(QStringLiteral("Silence Trimming"), this), row++, 0, 1, 3);
    // Decimals with 0 places is not the same as IntegerPart: it rounds, so -49.6 becomes -50 where
    // dropping the fraction would give -49, and the read-out keeps its decimal point.
    var_silence_threshold = add_row({QStringLiteral("Threshold (dB)"), SILENCE_THRESHOLD_RANGE.min, SILENCE_THRESHOLD_RANGE.max, Decimals, 0,
                                     QStringLiteral("Volume level below which audio is considered silence.\n"
                                                    "Typically -50dB is a good starting point.")},
                                    defaults.silence_threshold);
    var_min_duration = add_row({QStringLiteral("Min Duration (s)"), MIN_SILENCE_DURATION_RANGE.min, MIN_SILENCE_DURATION_RANGE.max, Decimals, 2,
                                QStringLiteral("Minimum duration to be considered silence.\n"
                                               "Shorter silence periods are ignored.")},
                               defaults.min_duration);
    var_head_keep = add_row({QStringLiteral("Head Keep (s)"), KEEP_DURATION_RANGE.min, KEEP_DURATION_RANGE.max, Decimals, 1,
                             QStringLiteral("Duration from the beginning to protect from trimming.\n"
                                            "Preserves fade-ins and intro effects.")},
                            defaults.head_keep);
    var_tail_keep = add_row({QStringLiteral("Tail Keep (s)"), KEEP_DURATION_RANGE.min, KEEP_DURATION_RANGE.max, Decimals, 1,
                             QStringLiteral("Duration from the end to protect from trimming.\n"
                                            "Preserves reverb tails and fade-outs.")},
                            defaults.tail_keep);
    var_frame_length = add_row({QStringLiteral("Frame Length (s)"), FRAME_LENGTH_RANGE.min, FRAME_LENGTH_RANGE.max, Decimals, 2,
                                QStringLiteral("Analysis frame length for silence detection.\n"
                                               "0.1 seconds is typically sufficient.")},
                               defaults.frame_length);
    reset_silence_button = add_reset(QStringLiteral("Silence Trimming"), [this] { reset_silence_settings(); });
    add_separator();

    grid->addWidget(group_heading(QStringLiteral("FFmpeg Timeouts"), this), row++, 0, 1, 3);
    // The three timeouts are whole seconds, matching the int fields that settings() fills from
    // them.
    var_check_timeout = add_row({QStringLiteral("Check Timeout (s)"), 5, 60, IntegerPart, 0,
                                 QStringLiteral("Timeout for FFmpeg availability check.\n"
                                                "10 seconds is usually sufficient.")},
                                defaults.check_timeout);
    var_true_peak_timeout = add_row({QStringLiteral("True Peak Timeout (s)"), 10, 120, IntegerPart, 0,
                                     QStringLiteral("Timeout for True Peak measurement process.\n"
                                                    "Increase for large files.")},
                                    defaults.true_peak_timeout);
    var_alac_timeout = add_row({QStringLiteral("ALAC Timeout (s)"), 30, 300, IntegerPart, 0,
                                QStringLiteral("Timeout for ALAC conversion process.\n"
                                               "Increase for large files.")},
                               defaults.alac_timeout);
    reset_timeout_button = add_reset(QStringLiteral("FFmpeg Timeouts"), [this] { reset_timeout_settings(); });
    // `row` is now one past the last row used. This empty row takes all the spare height, so that
    // the settings stay together at the top of a tall panel.
    grid->setRowStretch(row, 1);
}

// Half the processors, held between 4 and the number there are: 16 give 8, 6 give 4, and 2 give 2.
int SettingsPanel::default_max_workers() const
{
    return default_worker_count(_logical_processors);
}

// PanelSettings brings its own initial values; the worker count is the one default that depends on
// the machine and so is filled in here.
PanelSettings SettingsPanel::default_settings() const
{
    PanelSettings defaults;
    defaults.max_workers = default_max_workers();
    return defaults;
}

// Reads the rows afresh at each call, so the result is a snapshot that later slider moves do not
// change. The int fields are cast, which cuts a fraction off rather than rounding it.
PanelSettings SettingsPanel::settings() const
{
    PanelSettings s;
    s.target_tp = var_target_tp->value();
    s.max_iter = static_cast<int>(var_max_iter->value());
    s.max_workers = static_cast<int>(var_max_workers->value());
    s.tp_convergence = var_tp_convergence->value();
    s.silence_threshold = var_silence_threshold->value();
    s.min_duration = var_min_duration->value();
    s.head_keep = var_head_keep->value();
    s.tail_keep = var_tail_keep->value();
    s.frame_length = var_frame_length->value();
    s.check_timeout = static_cast<int>(var_check_timeout->value());
    s.true_peak_timeout = static_cast<int>(var_true_peak_timeout->value());
    s.alac_timeout = static_cast<int>(var_alac_timeout->value());
    return s;
}

// The counterpart of settings() and in the same order. A field missing from one of the two would
// be lost on a save and load without any error. A value outside a slider's range is still kept as
// given by its row; just the slider stops at its end.
void SettingsPanel::set_settings(const PanelSettings& s)
{
    var_target_tp->set_value(s.target_tp);
    var_max_iter->set_value(s.max_iter);
    var_max_workers->set_value(s.max_workers);
    var_tp_convergence->set_value(s.tp_convergence);
    var_silence_threshold->set_value(s.silence_threshold);
    var_min_duration->set_value(s.min_duration);
    var_head_keep->set_value(s.head_keep);
    var_tail_keep->set_value(s.tail_keep);
    var_frame_length->set_value(s.frame_length);
    var_check_timeout->set_value(s.check_timeout);
    var_true_peak_timeout->set_value(s.true_peak_timeout);
    var_alac_timeout->set_value(s.alac_timeout);
}

// Acts at once, without a question, as the group's button calls it directly. The confirmation
// belongs to reset_to_defaults, which calls this as one of its three steps.
void SettingsPanel::reset_processing_settings()
{
    const PanelSettings d = default_settings();
    var_target_tp->set_value(d.target_tp);
    var_max_iter->set_value(d.max_iter);
    var_max_workers->set_value(d.max_workers);
    var_tp_convergence->set_value(d.tp_convergence);
}

void SettingsPanel::reset_silence_settings()
{
    const PanelSettings d = default_settings();
    var_silence_threshold->set_value(d.silence_threshold);
    var_min_duration->set_value(d.min_duration);
    var_head_keep->set_value(d.head_keep);
    var_tail_keep->set_value(d.tail_keep);
    var_frame_length->set_value(d.frame_length);
}

void SettingsPanel::reset_timeout_settings()
{
    const PanelSettings d = default_settings();
    var_check_timeout->set_value(d.check_timeout);
    var_true_peak_timeout->set_value(d.true_peak_timeout);
    var_alac_timeout->set_value(d.alac_timeout);
}

// The three group resets together cover the twelve settings (4, 5 and 3), so a setting added to
// its group's reset is covered here too.
void SettingsPanel::reset_to_defaults(const std::function<void(const QString&)>& log)
{
    // Answering no leaves the rows untouched and writes nothing to the log.
    if (!dialogs().question(window(), QStringLiteral("Reset Settings"),
                            QStringLiteral("Reset all settings to default values?")))
        return;
    reset_processing_settings();
    reset_silence_settings();
    reset_timeout_settings();
    log(QStringLiteral("Settings reset to default values.\n"));
}

}  // namespace tonvale::gui
