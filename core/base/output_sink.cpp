/*
 * Routes printed text to one process-wide sink, standard output until another is installed.
 * Printing copies the shared pointer under the global lock and writes after releasing it, so a
 * sink replaced meanwhile lives until that write ends.
 */
#include "base/output_sink.h"

#include <cstdio>

namespace tonvale {

namespace {

std::mutex g_sink_mutex;

std::shared_ptr<OutputSink> stdout_sink()
{
    static const auto sink = std::make_shared<StdoutSink>();
    return sink;
}

// Returns a reference to the shared slot, so callers hold g_sink_mutex for as long as they use it.
std::shared_ptr<OutputSink>& sink_slot()
{
    static std::shared_ptr<OutputSink> slot = stdout_sink();
    return slot;
}

}  // namespace

void StdoutSink::write(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::lock_guard lock(_mutex);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void CaptureSink::write(const QString& text)
{
    std::lock_guard lock(_mutex);
    _text += text;
}

QString CaptureSink::text() const
{
    std::lock_guard lock(_mutex);
    return _text;
}

void CaptureSink::clear()
{
    std::lock_guard lock(_mutex);
    _text.clear();
}

std::shared_ptr<OutputSink> set_output_sink(std::shared_ptr<OutputSink> sink)
{
    std::lock_guard lock(g_sink_mutex);
    auto previous = sink_slot();
    sink_slot() = sink ? std::move(sink) : stdout_sink();
    return previous;
}

std::shared_ptr<OutputSink> current_output_sink()
{
    std::lock_guard lock(g_sink_mutex);
    return sink_slot();
}

ScopedOutputSink::ScopedOutputSink(std::shared_ptr<OutputSink> sink)
    : _previous(set_output_sink(std::move(sink)))
{
}

// Nested scopes must end in reverse order, or an outer scope's sink is put back after that scope
// has ended.
ScopedOutputSink::~ScopedOutputSink()
{
    set_output_sink(std::move(_previous));
}

void print_text(const QString& text)
{
    current_output_sink()->write(text);
}

void print_line(const QString& line)
{
    print_text(line + QLatin1Char('\n'));
}

}  // namespace tonvale
