#include "trimming/batch_trimming.h"

#include "base/file_operations.h"
#include "base/number_format.h"
#include "base/output_sink.h"
#include "base/run_marks.h"
#include "base/run_progress.h"
#include "base/stage_pool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

namespace tonvale {

namespace {

QString error_text(const std::error_code& error, const QString& path)
{
    return QString::fromStdString(error.message()) + QStringLiteral(": '") + path + QLatin1Char('\'');
}

// Makes a folder nobody else has used: the path itself when it is free.
// Empty with `error` set when nothing could be made.
QString make_new_folder(const QString& path, QString& error)
{
    std::error_code code;
    const QString parent = QFileInfo(path).absolutePath();
    std::filesystem::create_directories(native_path(parent), code);
    if (code) {
        error = error_text(code, parent);
        return {};
    }
    // True only when this very call made the folder, which is what lets the caller treat it as its
    // own. A folder that already stood there gives false without an error code.
    if (std::filesystem::create_directory(native_path(path), code))
        return path;
    // An error is final only when nothing stands at the path. If something does, even a plain
    // file, the name is merely taken and a sibling can still be made.
    if (code && !QFileInfo::exists(path)) {
        error = error_text(code, path);
        return {};
    }
    QTemporaryDir sibling(path + QStringLiteral("_XXXXXX"));
    if (!sibling.isValid()) {
        error = sibling.errorString() + QStringLiteral(": '") + path + QStringLiteral("_XXXXXX'");
        return {};
    }
    // Without this the folder would be deleted again when `sibling` goes out of scope on return.
    sibling.setAutoRemove(false);
    return sibling.path();
}

QString make_folder(const QString& path, TrimDirMode mode, QString& error)
{
    if (mode == TrimDirMode::new_folder)
        return make_new_folder(path, error);
    std::error_code code;
    std::filesystem::create_directories(native_path(path), code);
    // The error code decides, not the return value: for a folder that already exists the call
    // returns false without an error.
    if (code) {
        error = error_text(code, path);
        return {};
    }
    return path;
}

// With 1.5 s cut from the head and 2 s from the tail of a 35 s file this reads "Removed: Head
// 1.50s + Tail 2.00s = 3.50s (10.0%)".
QString removed_line(const TrimInfo& info)
{
    return cformat("    Removed: Head %.2fs + Tail %.2fs = %.2fs (%.1f%%)", info.head_removed, info.tail_removed,
                   info.total_removed, info.removal_percentage);
}

}  // namespace

QString trimmed_file_name(const QString& file_name)
{
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return file_name + QStringLiteral("_trimmed");
    // The dot stays with the extension: "a.b.wav" becomes "a.b_trimmed.wav", and ".wav", with an
    // empty stem, "_trimmed.wav".
    return file_name.left(dot) + QStringLiteral("_trimmed") + file_name.mid(dot);
}

// Names are compared only with those chosen earlier in the same call, not with files already in
// the folder. "a/Song.wav" and "b/song.wav" give "Song_trimmed.wav" and "song_trimmed_2.wav".
// Entry i of the result belongs to input i, which the batch relies on when it looks paths up by
// index.
QStringList trimmed_paths_for(const QStringList& input_paths, const QString& trimmed_dir)
{
    const QDir dir(trimmed_dir);
    // Case folded: on some file systems "Song.wav" and "song.wav" are one file.
    QSet<QString> taken;
    QStringList paths;
    for (const QString& input : input_paths) {
        const QString file_name = QFileInfo(input).fileName();
        const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
        const QString stem = dot < 0 ? file_name : file_name.left(dot);
        const QString ext = dot < 0 ? QString() : file_name.mid(dot);
        // Fitted to the file system's limit: the input's own name may be as
        // long as it allows.
        QString name = fit_file_name(stem, QStringLiteral("_trimmed") + ext);
        for (int n = 2; taken.contains(name.toCaseFolded()); ++n)
            name = fit_file_name(stem, QStringLiteral("_trimmed_%1").arg(n) + ext);
        taken.insert(name.toCaseFolded());
        paths << dir.filePath(name);
    }
    return paths;
}

QString create_trimmed_dir(const QString& trimmed_dir, TrimDirMode mode, const RunContext& ctx)
{
    QString error;
    const QString made = make_folder(trimmed_dir, mode, error);
    if (!made.isEmpty())
        return made;

    ctx.print_line(QStringLiteral("    Warning: Directory creation error - ") + error);
    ctx.print_line(QStringLiteral("    Trying alternative path..."));
    // The shared temporary folder is open to every user: a fixed name there
    // could be taken, or planted, by someone else. QTemporaryDir makes a new
    // folder only its owner can enter.
    QTemporaryDir fallback(QDir(QDir::tempPath()).filePath(marked_template(QStringLiteral("audio_trimmed_"))));
    if (!fallback.isValid())
        throw std::runtime_error(
            (QStringLiteral("Cannot create a folder for trimmed files: ") + fallback.errorString()).toStdString());
    fallback.setAutoRemove(false);
    ctx.print_line(QStringLiteral("    Alternative directory: ") + fallback.path());
    return fallback.path();
}

std::optional<TrimInfo> trim_file_worker(const TrimTask& task, QString* why)
{
    try {
        const SilenceTrimmer trimmer(task.settings, false, {}, task.ctx);
        auto info = trimmer.trim_silence(task.input_path, task.output_path, why);
        if (!info)
            task.ctx.print_line(QStringLiteral("        Warning: ") + task.filename
                                + QStringLiteral(" - Silence trimming process failed"));
        return info;
    } catch (const std::exception& error) {
        task.ctx.print_line(QStringLiteral("        [TRIM ERROR] ") + task.filename + QStringLiteral(" - Worker failed: ")
                            + QString::fromUtf8(error.what()));
        if (why)
            *why = QString::fromUtf8(error.what());
    } catch (...) {
        task.ctx.print_line(QStringLiteral("        [TRIM ERROR] ") + task.filename
                            + QStringLiteral(" - Worker failed: unknown error"));
    }
    return std::nullopt;
}

TrimBatch SilenceTrimmer::process_files(const QStringList& wav_files, const QString& trimmed_dir, int cores_to_use,
                                        bool parallel, const std::vector<double>& level_gains) const
{
    // Each file's own settings: the batch's, at the level it will be written at.
    auto settings_of = [&](qsizetype i) {
        TrimSettings settings = _settings;
        if (static_cast<std::size_t>(i) < level_gains.size())
            settings.level_gain_db = level_gains[static_cast<std::size_t>(i)];
        return settings;
    };
    TrimBatch batch;
    batch.trimmed_dir = create_trimmed_dir(trimmed_dir, TrimDirMode::use_existing, _ctx);
    const QStringList output_paths = trimmed_paths_for(wav_files, batch.trimmed_dir);
    const auto total = wav_files.size();
    auto cancelled = [this] { return _cancel_callback && _cancel_callback(); };
    auto file_name = [&](qsizetype i) { return QFileInfo(wav_files[i]).fileName(); };
    _ctx.stage_started(RunStage::Trimming, static_cast<int>(total));
    int finished = 0;
    // One file done, or not and why.
    auto report = [&](qsizetype i, bool trimmed, QString why) {
        if (!trimmed) {
            if (why.isEmpty())
                why = QStringLiteral("silence trimming failed");
            batch.failures.emplace_back(wav_files[i], why);
        }
        _ctx.file_finished(RunStage::Trimming, wav_files[i], ++finished, static_cast<int>(total),
                           trimmed ? FileOutcome::Done : FileOutcome::Failed, trimmed ? QString() : why);
    };

    // Only the calling thread touches the three results.
    auto take = [&](qsizetype i, const TrimInfo& info) {
        batch.trimmed_files << output_paths[i];
        batch.trim_stats.push_back(TrimStat{file_name(i), wav_files[i], output_paths[i], info.original_duration,
                                            info.new_duration, info.head_removed, info.tail_removed,
                                            info.total_removed, info.removal_percentage});
        batch.metadata_mapping.emplace_back(output_paths[i], wav_files[i]);
        _ctx.print_line(removed_line(info));
    };

    if (total == 1 || !parallel) {
        for (qsizetype i = 0; i < total; ++i) {
            if (cancelled()) {
                _ctx.print_line(QStringLiteral("  Silence trimming cancelled by user"));
                break;
            }
            _ctx.print_line(QStringLiteral("  [%1/%2] ").arg(i + 1).arg(total) + file_name(i));
            QString why;
            const SilenceTrimmer trimmer(settings_of(i), _verbose, {}, _ctx);
            const auto info = trimmer.trim_silence(wav_files[i], output_paths[i], &why);
            if (info)
                take(i, *info);
            report(i, info.has_value(), why);
        }
        return batch;
    }

    struct Finished {
        qsizetype index = 0;
        std::optional<TrimInfo> info;
        QString why;
    };
    std::vector<std::function<Finished()>> tasks;
    for (qsizetype i = 0; i < total; ++i) {
        TrimTask task{wav_files[i], output_paths[i], file_name(i), settings_of(i), _ctx};
        tasks.emplace_back([task = std::move(task), i] {
            Finished done{i, std::nullopt, QString()};
            done.info = trim_file_worker(task, &done.why);
            return done;
        });
    }
    qsizetype taken = 0;
    run_stage<Finished>(cores_to_use, std::move(tasks), [&](Finished&& done) {
        if (cancelled()) {
            _ctx.print_line(QStringLiteral("  Silence trimming cancelled by user"));
            return false;
        }
        _ctx.print_line(QStringLiteral("  [%1/%2] ").arg(++taken).arg(total) + file_name(done.index));
        if (done.info)
            take(done.index, *done.info);
        report(done.index, done.info.has_value(), done.why);
        return true;
    });
    return batch;
}

}  // namespace tonvale
