#include "metadata/riff_info.h"

#include "base/output_sink.h"
#include "metadata/tag_properties.h"

#include <QFile>
#include <QScopeGuard>
#include <QtEndian>

#include <algorithm>

namespace tonvale {

namespace {

struct RiffReadError {
    QString description;
};

// RIFF INFO texts carry no declared encoding. UTF-8 is what current taggers
// write; a byte from some single-byte code page cannot be told apart from
// garbage, so it is dropped instead of leaving a replacement character in a
// title. Decoded by hand because the library decoders either replace bad
// bytes or eat a leading byte order mark.
QString decode_utf8_dropping_invalid(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        int length = 0;
        char32_t code = 0;
        // The second byte's range also excludes overlong forms, surrogates
        // and code points above U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        }
        bool valid = length > 0 && n - i >= length;
        for (int k = 1; valid && k < length; ++k) {
            const unsigned char c = p[i + k];
            valid = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            code = (code << 6) | (c & 0x3F);
        }
        if (!valid) {
            // Continuation bytes are never valid leads, so stepping one byte
            // drops the whole broken sequence.
            ++i;
            continue;
        }
        if (code < 0x10000) {
            text.append(QChar(char16_t(code)));
        } else {
            text.append(QChar(QChar::highSurrogate(code)));
            text.append(QChar(QChar::lowSurrogate(code)));
        }
        i += length;
    }
    return text;
}

// Positions are 64-bit and may point past the end of the file (a declared
// chunk end need not exist); reads are clipped to the file, so a size field
// that lies never makes us seek or read beyond the last byte, nor allocate
// more than the file holds.
class RiffReader {
public:
    explicit RiffReader(QFile& file) : _file(file), _file_size(file.size()) {}

    qint64 position() const { return _position; }
    void move_to(qint64 position) { _position = position; }

    QByteArray read_up_to(qint64 count)
    {
        const qint64 available = std::max<qint64>(0, _file_size - _position);
        const qint64 wanted = std::min(count, available);
        if (wanted <= 0) {
            return {};
        }
        if (!_file.seek(_position)) {
            throw RiffReadError{_file.errorString()};
        }
        QByteArray bytes(wanted, Qt::Uninitialized);
        const qint64 got = _file.read(bytes.data(), wanted);
        if (got < 0) {
            throw RiffReadError{_file.errorString()};
        }
        bytes.truncate(got);
        _position += got;
        return bytes;
    }

    quint32 read_size()
    {
        const qint64 field_position = _position;
        const QByteArray bytes = read_up_to(4);
        if (bytes.size() < 4) {
            throw RiffReadError{
                QStringLiteral("size field at byte %1 is cut short by the end of the file").arg(field_position)};
        }
        return qFromLittleEndian<quint32>(bytes.constData());
    }

private:
    QFile& _file;
    qint64 _file_size;
    qint64 _position = 0;
};

void read_info_entries(RiffReader& reader, qint64 list_end, TrackMetadata& result)
{
    std::optional<QString> track_from_iprt;
    // Also when the list ends early: the entries read so far count.
    const auto take_iprt = qScopeGuard([&] {
        if (track_from_iprt && !result.texts.contains(QStringLiteral("tracknumber"))) {
            result.texts.insert(QStringLiteral("tracknumber"), *track_from_iprt);
        }
    });
    while (reader.position() < list_end) {
        const QByteArray id = reader.read_up_to(4);
        if (id.size() < 4) {
            return;
        }
        const quint32 size = reader.read_size();
        QByteArray text = reader.read_up_to(size);
        // Writers pad texts with zeros of their own beyond the string's
        // terminator; a zero inside the text is kept as it stands.
        qsizetype length = text.size();
        while (length > 0 && text.at(length - 1) == '\0') {
            --length;
        }
        text.truncate(length);
        if (const std::optional<QString> name = name_for_info_id(id)) {
            const QString value = decode_utf8_dropping_invalid(text);
            if (id == "IPRT") {
                track_from_iprt = value;  // only where no ITRK is found
            } else if (is_key(*name)) {
                result.texts.insert(*name, value);
            } else {
                result.extra_fields.insert(*name, QStringList{value});
            }
        }
        if (size & 1) {
            reader.move_to(reader.position() + 1);
        }
    }
}

}  // namespace

TrackMetadata _read_riff_info_chunk(const QString& wav_file_path, const RunContext& ctx)
{
    TrackMetadata result;
    QFile file(wav_file_path);
    try {
        if (!file.open(QIODevice::ReadOnly)) {
            throw RiffReadError{file.errorString()};
        }
        RiffReader reader(file);
        if (reader.read_up_to(4) != "RIFF") {
            return result;
        }
        // riff_size + 8 can pass 32 bits.
        const qint64 riff_end = qint64(reader.read_size()) + 8;
        if (reader.read_up_to(4) != "WAVE") {
            return result;
        }
        while (reader.position() < riff_end) {
            const qint64 chunk_start = reader.position();
            const QByteArray id = reader.read_up_to(4);
            if (id.size() < 4) {
                break;
            }
            const quint32 size = reader.read_size();
            const qint64 declared_end = chunk_start + 8 + size;
            if (id == "LIST" && reader.read_up_to(4) == "INFO") {
                // Only the first INFO list counts: a second one adds
                // nothing, not even keys that the first lacks.
                read_info_entries(reader, declared_end, result);
                break;
            }
            // Always at least 8 bytes on, so a LIST whose size is below 4
            // steps back onto its own list type but never loops.
            reader.move_to(declared_end + (size & 1));
        }
    } catch (const RiffReadError& error) {
        ctx.print_line(QStringLiteral("Warning: Could not read RIFF INFO chunk: ") + error.description);
    }
    return result;
}

}  // namespace tonvale
