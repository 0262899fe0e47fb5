#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace tonvale::testing {

// Byte layouts of RIFF files, for tests that need chunks exactly as given.

QByteArray le32(quint32 value);

// id, size, data, and the pad byte when the size is odd. `declared_size`
// overrides the size field while the data stays as given.
QByteArray riff_chunk(const QByteArray& id, const QByteArray& data,
                      std::optional<quint32> declared_size = std::nullopt);

// A "LIST" chunk of type `list_type` holding the given (id, data) entries,
// each padded like a chunk.
QByteArray riff_list(const QByteArray& list_type, const std::vector<std::pair<QByteArray, QByteArray>>& entries);

// A 16-bit PCM "fmt " chunk.
QByteArray wav_fmt_chunk(int channels = 1, int sample_rate = 8000, int bits = 16);

// "RIFF", the size (the true one unless given), "WAVE", then `chunks`.
QByteArray riff_wave(const QByteArray& chunks, std::optional<quint32> riff_size = std::nullopt);

// The first chunk with this id at the top level of a RIFF file (header and
// data, pad byte excluded), or nothing.
std::optional<QByteArray> find_riff_chunk(const QByteArray& file, const QByteArray& id,
                                          const QByteArray& list_type = QByteArray());

QByteArray read_whole_file(const QString& path);

}  // namespace tonvale::testing
