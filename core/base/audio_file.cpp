/*
 * Reads and writes sound files through libsndfile and turns failures into texts for the caller.
 * Both the whole-file read and the information read build on open_for_reading, which opens the
 * file, describes it and settles its speakers. Writing goes through SoundFileWriter: create checks
 * the format and sets the options that must precede the first sample, write takes the blocks in
 * order, and close completes the header. write_sound_file runs these three steps for a single
 * block. wav_stream_header has libsndfile write an empty file into memory, then sets the sizes in
 * its chunks.
 */
#include "base/audio_file.h"

#include "base/output_format.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#endif

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tonvale {

std::int64_t SampleBlock::frames() const
{
    // The spans count samples over all channels, so 10 samples in 4 channels make 2 whole frames
    // and the remainder is dropped. A channel count of zero or less gives 0 frames instead of a
    // division by zero.
    const auto count = std::visit([](const auto& span) { return static_cast<std::int64_t>(span.size()); }, samples);
    return channels > 0 ? count / channels : 0;
}

// Works only on memory not yet touched, which is why whole_file_buffer reserves, calls this, and
// only then resizes: pages already faulted in would have been small ones.
void advise_huge_pages(void* data, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t HUGE_PAGE = 2u << 20;
    // A block under 2 MiB cannot hold even one huge page.
    if (!data || bytes < HUGE_PAGE)
        return;
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // madvise wants a page-aligned start, so the range shrinks inwards to the pages wholly inside
    // the block and never touches a neighbour's memory. With 4096-byte pages, a block starting at
    // 0x1010 is advised from 0x2000. The masks rely on the page size being a power of two.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

SndfileHandle open_sound_file(const QString& path, int mode, SF_INFO* info, QString* error)
{
#ifdef _WIN32
    SndfileHandle file(sf_wchar_open(reinterpret_cast<const wchar_t*>(path.utf16()), mode, info));
#else
    // Opened here and handed over: libsndfile refuses paths longer than
    // its own 1024-byte buffer, however long a path the system takes.
    const int flags = mode == SFM_READ    ? O_RDONLY
                      : mode == SFM_WRITE ? O_WRONLY | O_CREAT | O_TRUNC
                                          : O_RDWR | O_CREAT;
    // O_CLOEXEC keeps the descriptor out of child processes started meanwhile by another thread.
    // The mode 0666 is narrowed by the process's umask.
    const int descriptor = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::system_category().message(errno));
        return nullptr;
    }
    // The descriptor goes with the handle, and with a failed open too.
    SndfileHandle file(sf_open_fd(descriptor, mode, info, SF_TRUE));
#endif
    // No handle exists after a failed open, so the reason comes from libsndfile's global error
    // state, which must be read before another open replaces it.
    if (!file && error)
        *error = sndfile_error(nullptr);
    return file;
}

QString sndfile_error(SNDFILE* file)
{
    // A failure of the system's own reads as the system words it:
    // "System error : No space left on device." -> "No space left on device".
    QString text = QString::fromUtf8(sf_strerror(file));
    // Messages without this prefix pass through unchanged, a final full stop included.
    if (text.startsWith(QLatin1String("System error : "))) {
        text.remove(0, int(qstrlen("System error : ")));
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text;
}

AudioReadResult read_audio_float(const QString& path)
{
    AudioReadResult result;
    SoundFileInfo info;
    SndfileHandle file = open_for_reading(path, &info, &result.error);
    if (!file)
        return result;

    AudioData audio;
    audio.channels = info.channels;
    audio.sample_rate = info.sample_rate;
    audio.format = info.format;
    // Sized by the header's frame count, which may be too high. A stereo file that promises 1000
    // frames and holds 600 gets 2000 samples here and is cut to 1200 after the read.
    audio.samples = whole_file_buffer<float>(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t read = sf_readf_float(file.get(), audio.samples.data(), info.frames);
    if (read < 0) {
        result.error = QStringLiteral("Error reading '%1': %2").arg(path, sndfile_error(file.get()));
        return result;
    }
    // A file whose header promises more than it holds yields what is there.
    audio.frames = read;
    // Shrinking a vector keeps its allocation, so no samples are copied.
    audio.samples.resize(static_cast<size_t>(read) * static_cast<size_t>(info.channels));
    result.audio = std::move(audio);
    return result;
}

// Expects the subtype alone, with the container bits masked off; with them left in, no case
// matches. Floating-point and compressed subtypes give false.
bool is_integer_pcm_subtype(int subtype)
{
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
        return true;
    default:
        return false;
    }
}

// `error` must not be null. `info` is assigned only when the file opens, so after a failure it
// keeps what the caller had in it.
SndfileHandle open_for_reading(const QString& path, SoundFileInfo* info, QString* error)
{
    // libsndfile requires the format field to be zero when it opens a file for reading, unless the
    // file is headerless.
    SF_INFO sf_info{};
    QString why;
    SndfileHandle file = open_sound_file(path, SFM_READ, &sf_info, &why);
    if (!file) {
        *error = QStringLiteral("Error opening '%1': %2").arg(path, why);
        return file;
    }
    *info = SoundFileInfo{sf_info.format, sf_info.channels, sf_info.samplerate, sf_info.frames, {}};
    // One entry per channel, the size the command below expects; the lower bound keeps a negative
    // count from becoming a huge size.
    std::vector<int> map(static_cast<std::size_t>(std::max(sf_info.channels, 0)));
    if (!map.empty()
        && sf_command(file.get(), SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) == SF_TRUE)
        info->channel_map = std::move(map);
    // libsndfile names no speakers of a FLAC file; FLAC itself names them
    // by the channel count. Mono and stereo, as in a plain WAV file, go
    // unnamed.
    else if ((sf_info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && sf_info.channels > 2)
        info->channel_map = flac_channel_map(sf_info.channels);
    return file;
}

SoundFileInfoResult read_sound_file_info(const QString& path)
{
    SoundFileInfoResult result;
    SoundFileInfo info;
    // The handle is a temporary that closes the file as soon as the condition has been evaluated;
    // only the description outlives it.
    if (open_for_reading(path, &info, &result.error))
        result.info = info;
    return result;
}

QString write_wav(const QString& path, const SampleBlock& block, int sample_rate, int subtype)
{
    // The subtype must carry no container bits of its own, since they would mix with those of WAV.
    return write_sound_file(path, block, sample_rate, SF_FORMAT_WAV | subtype);
}

std::unique_ptr<SoundFileWriter> SoundFileWriter::create(const QString& path, int sample_rate, int channels,
                                                         int format, PeakChunk peak_chunk, QString* error,
                                                         const std::vector<int>& channel_map, const QString& shown_as)
{
    const QString shown = shown_as.isEmpty() ? QLatin1Char('\'') + path + QLatin1Char('\'') : shown_as;
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = format;
    // Checked before opening, because opening for writing empties an existing file: a format
    // refused here leaves that file untouched.
    if (!sf_format_check(&info)) {
        *error = QStringLiteral("Invalid sound file format (rate %1, channels %2, format 0x%3)")
                     .arg(sample_rate).arg(channels).arg(format, 0, 16);
        return nullptr;
    }
    QString why;
    SndfileHandle file = open_sound_file(path, SFM_WRITE, &info, &why);
    if (!file) {
        *error = QStringLiteral("Error opening %1: %2").arg(shown, why);
        return nullptr;
    }
    // Without this, a float sample above full scale written to an integer
    // subtype wraps around to the opposite sign.
    if (is_integer_pcm_subtype(format & SF_FORMAT_SUBMASK))
        sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Like the clipping and the channel map, this has to be set before the first samples, as the
    // header is written with them.
    if (peak_chunk == PeakChunk::Omit)
        sf_command(file.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Without a map libsndfile writes a default mask of its own (8 channels
    // become 7.1 "wide", 4 become quad whatever they were).
    if (!channel_map.empty() && static_cast<int>(channel_map.size()) == channels)
        sf_command(file.get(), SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(channel_map.data()),
                   static_cast<int>(channel_map.size() * sizeof(int)));
    // The constructor is private, so std::make_unique could not call it. The stored subtype later
    // decides whether write rounds to 24 bits itself.
    return std::unique_ptr<SoundFileWriter>(new SoundFileWriter(shown, std::move(file), format & SF_FORMAT_SUBMASK));
}

QString SoundFileWriter::_write_rounded_pcm24(const SampleBlock& block)
{
    // libsndfile rounds a float to 32 bits and keeps the upper 24, which
    // rounds down: half a step low on average. Rounded here to the nearest
    // 24-bit step (halves to even) and handed over as 32-bit integers, whose
    // lower 8 bits are zero, so nothing is left for libsndfile to round.
    std::visit(
        [this](const auto& span) {
            using T = typename std::decay_t<decltype(span)>::value_type;
            // 16-bit blocks would leave _pcm24 unfilled; write never sends them here.
            if constexpr (std::is_floating_point_v<T>) {
                _pcm24.resize(span.size());
                for (std::size_t i = 0; i < span.size(); ++i) {
                    // Full scale is 2^23 = 8388608 steps, but the highest 24-bit value is 8388607,
                    // so 1.0 is clamped to it while -1.0 fits exactly. Clamping also keeps the
                    // product with 256 within an int.
                    const double step =
                        round_to_whole(std::clamp(static_cast<double>(span[i]) * 8388608.0, -8388608.0, 8388607.0));
                    // Multiplying by 256 moves the step into the upper 24 bits: 0.5 becomes step
                    // 4194304 and is handed over as 1073741824.
                    _pcm24[i] = static_cast<int>(step) * 256;
                }
            }
        },
        block.samples);
    const sf_count_t frames = block.frames();
    if (sf_writef_int(_file.get(), _pcm24.data(), frames) != frames)
        return QStringLiteral("Error writing %1: %2").arg(_shown, sndfile_error(_file.get()));
    return QString();
}

// Blocks are appended in call order. A block's channel count must equal the one given to create,
// because the frame count is taken from the block while libsndfile reads as many samples per frame
// as the file has channels.
QString SoundFileWriter::write(const SampleBlock& block)
{
    if (!_file)
        return QStringLiteral("Error writing %1: the file is closed").arg(_shown);
    // 16-bit samples fit into 24 bits exactly and need no rounding, so they take the direct way
    // below.
    if (_subtype == SF_FORMAT_PCM_24 && !std::holds_alternative<std::span<const std::int16_t>>(block.samples))
        return _write_rounded_pcm24(block);
    const sf_count_t frames = block.frames();
    const sf_count_t written = std::visit(
        [&](const auto& span) -> sf_count_t {
            using T = typename std::decay_t<decltype(span)>::value_type;
            if constexpr (std::is_same_v<T, float>)
                return sf_writef_float(_file.get(), span.data(), frames);
            else if constexpr (std::is_same_v<T, double>)
                return sf_writef_double(_file.get(), span.data(), frames);
            else
                return sf_writef_short(_file.get(), span.data(), frames);
        },
        block.samples);
    // A short count is a failure too, for instance when the disk fills up in the middle of a
    // block.
    if (written != frames)
        return QStringLiteral("Error writing %1: %2").arg(_shown, sndfile_error(_file.get()));
    return QString();
}

QString SoundFileWriter::set_compression_level(double level)
{
    if (!_file || sf_command(_file.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE)
        return QStringLiteral("Cannot set the compression level of %1").arg(_shown);
    return QString();
}

QString SoundFileWriter::close()
{
    // The handle is released before sf_close, so the destructor cannot close it a second time. It
    // is gone even when closing fails, and a further call returns an empty text.
    if (_file && sf_close(_file.release()) != 0)
        return QStringLiteral("Error closing %1").arg(_shown);
    return QString();
}

QString write_sound_file(const QString& path, const SampleBlock& block, int sample_rate, int format,
                         PeakChunk peak_chunk)
{
    QString error;
    const auto writer = SoundFileWriter::create(path, sample_rate, block.channels, format, peak_chunk, &error);
    if (!writer)
        return error;
    // When writing fails, that error is returned and the writer's destructor closes the file; the
    // partial file stays on disk.
    error = writer->write(block);
    return error.isEmpty() ? writer->close() : error;
}

namespace {

// A file in memory for libsndfile's virtual I/O.
struct MemoryFile {
    QByteArray bytes;
    sf_count_t position = 0;
};

// The lambdas capture nothing, so they convert to the C function pointers libsndfile takes; their
// state arrives as `user`, the MemoryFile passed to sf_open_virtual.
SF_VIRTUAL_IO memory_file_io()
{
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* user) -> sf_count_t { return static_cast<MemoryFile*>(user)->bytes.size(); };
    io.seek = [](sf_count_t offset, int whence, void* user) -> sf_count_t {
        auto* file = static_cast<MemoryFile*>(user);
        const sf_count_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? file->bytes.size() : 0;
        file->position = std::max<sf_count_t>(0, base + offset);
        return file->position;
    };
    io.read = [](void* data, sf_count_t count, void* user) -> sf_count_t {
        auto* file = static_cast<MemoryFile*>(user);
        // At or past the end this clamps to 0, which libsndfile takes as end of file.
        const sf_count_t available = std::clamp<sf_count_t>(file->bytes.size() - file->position, 0, count);
        std::memcpy(data, file->bytes.constData() + file->position, static_cast<size_t>(available));
        file->position += available;
        return available;
    };
    io.write = [](const void* data, sf_count_t count, void* user) -> sf_count_t {
        auto* file = static_cast<MemoryFile*>(user);
        // Grows only when the write passes the end. libsndfile seeks back to rewrite its header,
        // and those bytes must replace the old ones, not be appended.
        if (file->position + count > file->bytes.size())
            file->bytes.resize(file->position + count);
        std::memcpy(file->bytes.data() + file->position, data, static_cast<size_t>(count));
        file->position += count;
        return count;
    };
    io.tell = [](void* user) -> sf_count_t { return static_cast<MemoryFile*>(user)->position; };
    return io;
}

void put_le32(QByteArray& bytes, qsizetype at, std::uint64_t value)
{
    // A WAV size field holds 32 bits; a longer stream says "unknown".
    qToLittleEndian<std::uint32_t>(static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFu)),
                                   bytes.data() + at);
}

}  // namespace

QByteArray wav_stream_header(int sample_rate, int channels, int format, const std::vector<int>& channel_map,
                             std::int64_t frames, QString* error)
{
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = format;
    MemoryFile memory;
    SF_VIRTUAL_IO io = memory_file_io();
    {
        // The inner scope closes the file before its bytes are examined, since libsndfile may
        // still write to memory while closing.
        SndfileHandle file(sf_open_virtual(&io, SFM_WRITE, &info, &memory));
        if (!file) {
            *error = QStringLiteral("Invalid sound file format (rate %1, channels %2, format 0x%3): %4")
                         .arg(sample_rate).arg(channels).arg(format, 0, 16).arg(sndfile_error(nullptr));
            return {};
        }
        sf_command(file.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        if (!channel_map.empty() && static_cast<int>(channel_map.size()) == channels)
            sf_command(file.get(), SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(channel_map.data()),
                       static_cast<int>(channel_map.size() * sizeof(int)));
    }
    // The header of an empty file: its chunks up to the empty "data" chunk,
    // whose size, the "fact" chunk's frame count and the RIFF size are set here.
    QByteArray& header = memory.bytes;
    const int sample_bytes = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? 2 : 4;
    // Widened before multiplying, so long streams do not overflow an int: 48000 stereo frames of
    // 16 bits give 192000 bytes.
    const std::uint64_t data_bytes = static_cast<std::uint64_t>(frames) * channels * sample_bytes;
    // The first chunk follows the 12 bytes of "RIFF", size and "WAVE"; each chunk opens with a
    // 4-byte id and a 4-byte size.
    for (qsizetype at = 12; at + 8 <= header.size();) {
        const QByteArray id = header.mid(at, 4);
        const std::uint32_t size = qFromLittleEndian<std::uint32_t>(header.constData() + at + 4);
        // The data chunk must end the header, as the samples are sent straight after it.
        if (id == "data" && at + 8 == header.size()) {
            put_le32(header, at + 4, data_bytes);
            // The RIFF size leaves out its own first 8 bytes: a 44-byte header before 192000 data
            // bytes gives 192036.
            put_le32(header, 4, header.size() - 8 + data_bytes);
            return header;
        }
        if (id == "fact" && size >= 4)
            put_le32(header, at + 8, static_cast<std::uint64_t>(frames));
        // Chunks are padded to an even length, so one of size 5 takes 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    *error = QStringLiteral("Unexpected WAV header layout");
    return {};
}

}  // namespace tonvale
