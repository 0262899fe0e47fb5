#include "cli_host.h"

namespace tonvale {

CliHost::CliHost(RunOptions options, const std::atomic<bool>& cancel_flag, std::FILE* out)
    : _options(options)
    , _cancel_flag(cancel_flag)
    , _out(out)
{
}

void CliHost::log(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::lock_guard lock(_mutex);
    _text += text;
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), _out);
    std::fflush(_out);
}

void CliHost::message(DialogKind kind, const QString& title, const QString& text)
{
    // The error text is in the log already; the dialog's summary goes to the
    // error stream, where a script looks for it. A warning's inputs are
    // named there by the exit status's own line.
    if (kind == DialogKind::Error) {
        const QByteArray bytes = (title + QStringLiteral(": ") + text + QLatin1Char('\n')).toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        std::fflush(stderr);
    }
}

QString CliHost::log_text()
{
    std::lock_guard lock(_mutex);
    return _text;
}

}  // namespace tonvale
