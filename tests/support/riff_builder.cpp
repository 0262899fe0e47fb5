/*
 * Builds RIFF bytes from the inside out and finds chunks in them again. Lists and format chunks
 * both go through riff_chunk, which owns the size field and padding; their results are joined and
 * passed to riff_wave. find_riff_chunk walks the same layout from the front.
 */
#include "support/riff_builder.h"

#include <QFile>
#include <QtEndian>

namespace tonvale::testing {

QByteArray le32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray riff_chunk(const QByteArray& id, const QByteArray& data, std::optional<quint32> declared_size)
{
    QByteArray chunk = id + le32(declared_size.value_or(quint32(data.size()))) + data;
    if (data.size() % 2 != 0) {
        chunk += '\0';
    }
    return chunk;
}

QByteArray riff_list(const QByteArray& list_type, const std::vector<std::pair<QByteArray, QByteArray>>& entries)
{
    QByteArray body = list_type;
    for (const auto& [id, data] : entries) {
        body += riff_chunk(id, data);
    }
    return riff_chunk("LIST", body);
}

QByteArray wav_fmt_chunk(int channels, int sample_rate, int bits)
{
    // Bits round up to whole bytes: 12-bit stereo gives 2 * 2 = 4.
    const int block_align = channels * ((bits + 7) / 8);
    QByteArray data;
    // Two-byte fields are written low byte first with a zero high byte, so channels, block_align
    // and bits must each stay below 256.
    data += char(1);
    data += char(0);  // PCM
    data += char(channels);
    data += char(0);
    data += le32(quint32(sample_rate));
    data += le32(quint32(sample_rate * block_align));
    data += char(block_align);
    data += char(0);
    data += char(bits);
    data += char(0);
    return riff_chunk("fmt ", data);
}

QByteArray riff_wave(const QByteArray& chunks, std::optional<quint32> riff_size)
{
    // The size leaves out the first 8 bytes but counts "WAVE": one 24-byte format chunk gives 28.
    return "RIFF" + le32(riff_size.value_or(quint32(4 + chunks.size()))) + "WAVE" + chunks;
}

std::optional<QByteArray> find_riff_chunk(const QByteArray& file, const QByteArray& id, const QByteArray& list_type)
{
    qsizetype position = 12;
    while (position + 8 <= file.size()) {
        const quint32 size = qFromLittleEndian<quint32>(file.constData() + position + 4);
        if (file.mid(position, 4) == id && (list_type.isEmpty() || file.mid(position + 8, 4) == list_type)) {
            // mid() stops at the end of the file, so an overlong declared size yields a shorter
            // result.
            return file.mid(position, 8 + qsizetype(size));
        }
        // Step over the pad byte too: a chunk at 12 with size 5 puts the next at 26.
        position += 8 + qsizetype(size) + (size % 2);
    }
    return std::nullopt;
}

QByteArray read_whole_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace tonvale::testing
