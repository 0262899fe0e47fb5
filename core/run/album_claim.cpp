#include "run/album_claim.h"

#include "base/file_operations.h"
#include "base/run_marks.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

namespace tonvale {

namespace {

const QString CLAIM_NAME = QStringLiteral("tonvale-album.lock");
const QString TAKEOVER_SUFFIX = QStringLiteral(".takeover");
const QString CLAIM_KIND = QStringLiteral("tonvale album claim");
// A claim file is written at once after it is made; one still empty or
// unreadable after this long was left by a run that died in between.
constexpr qint64 HALF_WRITTEN_SECONDS = 60;
constexpr qint64 MAX_CLAIM_BYTES = 64 * 1024;

QByteArray claim_content()
{
    const QJsonObject claim{{QStringLiteral("kind"), CLAIM_KIND},
                            {QStringLiteral("host"), QSysInfo::machineHostName()},
                            {QStringLiteral("pid"), QCoreApplication::applicationPid()},
                            {QStringLiteral("run"), run_tag()},
                            {QStringLiteral("started"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
    return QJsonDocument(claim).toJson(QJsonDocument::Compact) + '\n';
}

// Creates `path` with `content`, only if no file of that name exists.
bool create_exclusively(const QString& path, const QByteArray& content, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = file.errorString();
        return false;
    }
    const bool written = file.write(content) == content.size() && file.flush();
    if (!written) {
        *error = file.errorString();
        file.close();
        file.remove();
    }
    return written;
}

QByteArray read_small(const QString& path)
{
    QFile file(path);
    if (!is_regular_file(path) || !file.open(QIODevice::ReadOnly))
        return {};
    return file.read(MAX_CLAIM_BYTES);
}

qint64 age_seconds(const QString& path)
{
    const QDateTime modified = QFileInfo(path).lastModified();
    return modified.isValid() ? modified.secsTo(QDateTime::currentDateTime()) : 0;
}

// What a claim file says of its run.
struct Holder {
    QString shown;  // "host, pid 4711"
    bool ended = false;
};

Holder holder_of(const QString& path, const QByteArray& content)
{
    const QJsonObject claim = QJsonDocument::fromJson(content).object();
    if (claim.value(QStringLiteral("kind")).toString() != CLAIM_KIND) {
        // Being written this moment, or left half-written by a run that died.
        return {QStringLiteral("a claim being written"), age_seconds(path) > HALF_WRITTEN_SECONDS};
    }
    const QString shown = QStringLiteral("%1, pid %2")
                              .arg(claim.value(QStringLiteral("host")).toString())
                              .arg(claim.value(QStringLiteral("pid")).toVariant().toLongLong());
    switch (run_state_of(claim.value(QStringLiteral("run")).toString())) {
    case RunState::Running:
        return {shown, false};
    case RunState::Ended:
        return {shown, true};
    case RunState::OtherMachine:
        break;
    }
    const QDateTime started = QDateTime::fromString(claim.value(QStringLiteral("started")).toString(), Qt::ISODate);
    const qint64 age = started.isValid() ? started.secsTo(QDateTime::currentDateTimeUtc()) : age_seconds(path);
    return {shown, age > qint64(FOREIGN_CLAIM_HOURS) * 3600};
}

}  // namespace

QString album_claim_path(const QString& output_dir)
{
    return QDir(output_dir).filePath(CLAIM_NAME);
}

bool is_album_claim_file(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    return name == CLAIM_NAME || name == CLAIM_NAME + TAKEOVER_SUFFIX;
}

AlbumClaim::Attempt AlbumClaim::take(const QString& output_dir)
{
    Attempt attempt;
    if (const QString error = create_folder(output_dir); !error.isEmpty()) {
        attempt.other = QStringLiteral("Cannot create output folder: ") + QDir::toNativeSeparators(output_dir)
                        + QStringLiteral(": ") + error;
        return attempt;
    }
    const QString path = album_claim_path(output_dir);
    const QByteArray content = claim_content();
    QString error;
    if (create_exclusively(path, content, &error)) {
        attempt.outcome = Outcome::Taken;
        attempt.claim.reset(new AlbumClaim(path, content));
        return attempt;
    }
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        attempt.other = QStringLiteral("cannot write the claim %1: %2").arg(QDir::toNativeSeparators(path), error);
        return attempt;
    }

    const QByteArray held = read_small(path);
    const Holder holder = holder_of(path, held);
    attempt.other = holder.shown;
    if (!holder.ended) {
        attempt.outcome = Outcome::Elsewhere;
        return attempt;
    }
    // Taken over under a claim of its own, so that of two runs that find
    // the same old claim only one replaces it; a companion left by a run
    // that died while taking over goes after a minute.
    const QString takeover = path + TAKEOVER_SUFFIX;
    if (!create_exclusively(takeover, content, &error)) {
        if (age_seconds(takeover) > HALF_WRITTEN_SECONDS)
            QFile::remove(takeover);
        attempt.outcome = Outcome::Elsewhere;
        return attempt;
    }
    if (read_small(path) != held) {
        // Someone took it over first.
        QFile::remove(takeover);
        attempt.outcome = Outcome::Elsewhere;
        attempt.other = holder_of(path, read_small(path)).shown;
        return attempt;
    }
    // The companion, which holds this run's claim, becomes the claim.
    error = replace_file(takeover, path);
    if (!error.isEmpty()) {
        QFile::remove(takeover);
        attempt.other = QStringLiteral("cannot take over the claim %1: %2").arg(QDir::toNativeSeparators(path), error);
        return attempt;
    }
    attempt.outcome = Outcome::TakenOver;
    attempt.claim.reset(new AlbumClaim(path, content));
    return attempt;
}

AlbumClaim::~AlbumClaim()
{
    if (read_small(_path) == _content)
        QFile::remove(_path);
}

}  // namespace tonvale
