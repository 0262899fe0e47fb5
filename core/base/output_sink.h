#pragma once

#include <QString>
#include <memory>
#include <mutex>

namespace tonvale {

// Receives every text the system prints. One call of write() is one message;
// a message is normally one line with its trailing line feed, but a line may
// also be written in pieces that the receiver joins.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void write(const QString& text) = 0;
};

// Writes to the process's standard output, flushing after every message.
class StdoutSink : public OutputSink {
public:
    void write(const QString& text) override;

private:
    std::mutex _mutex;
};

// Keeps everything written, for callers that want the text afterwards.
class CaptureSink : public OutputSink {
public:
    void write(const QString& text) override;
    QString text() const;
    void clear();

private:
    mutable std::mutex _mutex;
    QString _text;
};

// Replaces the process-wide sink and returns the previous one. Passing null
// restores standard output.
std::shared_ptr<OutputSink> set_output_sink(std::shared_ptr<OutputSink> sink);
std::shared_ptr<OutputSink> current_output_sink();

// Installs a sink for the lifetime of the object and puts the previous one back.
class ScopedOutputSink {
public:
    explicit ScopedOutputSink(std::shared_ptr<OutputSink> sink);
    ~ScopedOutputSink();
    ScopedOutputSink(const ScopedOutputSink&) = delete;
    ScopedOutputSink& operator=(const ScopedOutputSink&) = delete;

private:
    std::shared_ptr<OutputSink> _previous;
};

// The two ways to print to the process's output: a whole line (a line feed
// is appended), or a piece of a line. A run prints through its RunContext
// instead (see run_context.h), which uses these only for an operation
// called on its own.
void print_line(const QString& line = QString());
void print_text(const QString& text);

}  // namespace tonvale
