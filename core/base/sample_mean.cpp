#include "base/sample_mean.h"

#include <sndfile.h>

#include <QFileInfo>

#include <algorithm>

namespace tonvale {

std::optional<FileStamp> file_stamp(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return std::nullopt;
    return FileStamp{info.size(), info.lastModified().toMSecsSinceEpoch(),
                     info.metadataChangeTime().toMSecsSinceEpoch()};
}

// Float reads of 24-bit samples are multiples of 2^-23 no larger than 1, so
// below 2^30 of them every partial sum, in whatever grouping, is exact: four
// running sums a channel (which the processor adds side by side) give what
// one gives. 16-bit samples are summed as integers, exactly; their float
// reads are multiples of 2^-15, so below 2^38 of them the running double sum
// is exact too and equals the integer sum. Other subtypes keep one running
// sum a channel.
SampleMeanSum::SampleMeanSum(int subtype, std::int64_t total_samples, int channels)
    : _channels(std::max(channels, 1))
    , _exact_in_any_order((subtype == SF_FORMAT_PCM_24 && total_samples < (std::int64_t{1} << 30))
                          || (subtype == SF_FORMAT_PCM_16 && total_samples < (std::int64_t{1} << 38)))
    , _sums(static_cast<std::size_t>(_channels) * 4, 0.0)
    , _integer_sums(static_cast<std::size_t>(_channels), 0)
{
}

template <typename Sample>
void SampleMeanSum::_check_constant(std::span<const Sample> block)
{
    if (!_constant || block.empty())
        return;
    const auto channels = static_cast<std::size_t>(_channels);
    if (_first.empty())
        _first.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(std::min(channels, block.size())));
    for (std::size_t i = 0; i < block.size(); ++i)
        if (static_cast<float>(block[i]) != _first[i % channels]) {
            _constant = false;
            return;
        }
}

void SampleMeanSum::add(std::span<const float> block)
{
    _check_constant(block);
    const auto channels = static_cast<std::size_t>(_channels);
    const std::size_t frames = block.size() / channels;
    const float* x = block.data();
    if (_exact_in_any_order && channels <= 2) {
        // Frames four at a time: each channel's sums take one sample each.
        std::size_t f = 0;
        for (; f + 4 <= frames; f += 4, x += 4 * channels)
            for (std::size_t c = 0; c < channels; ++c)
                for (std::size_t k = 0; k < 4; ++k)
                    _sums[c * 4 + k] += static_cast<double>(x[k * channels + c]);
        for (; f < frames; ++f, x += channels)
            for (std::size_t c = 0; c < channels; ++c)
                _sums[c * 4] += static_cast<double>(x[c]);
    } else {
        for (std::size_t f = 0; f < frames; ++f, x += channels)
            for (std::size_t c = 0; c < channels; ++c)
                _sums[c * 4] += static_cast<double>(x[c]);
    }
    _frames += static_cast<std::int64_t>(frames);
}

void SampleMeanSum::add(std::span<const std::int16_t> block)
{
    _check_constant(block);
    const auto channels = static_cast<std::size_t>(_channels);
    const std::size_t frames = block.size() / channels;
    const std::int16_t* x = block.data();
    if (_exact_in_any_order) {
        if (channels == 2) {
            std::int64_t left = 0;
            std::int64_t right = 0;
            for (std::size_t f = 0; f < frames; ++f, x += 2) {
                left += x[0];
                right += x[1];
            }
            _integer_sums[0] += left;
            _integer_sums[1] += right;
        } else {
            for (std::size_t f = 0; f < frames; ++f, x += channels)
                for (std::size_t c = 0; c < channels; ++c)
                    _integer_sums[c] += x[c];
        }
    } else {
        for (std::size_t f = 0; f < frames; ++f, x += channels)
            for (std::size_t c = 0; c < channels; ++c)
                _sums[c * 4] += static_cast<double>(x[c]) * 0x1p-15;
    }
    _frames += static_cast<std::int64_t>(frames);
}

std::vector<double> SampleMeanSum::means() const
{
    std::vector<double> means(static_cast<std::size_t>(_channels), 0.0);
    if (_frames == 0)
        return means;
    for (std::size_t c = 0; c < means.size(); ++c) {
        const double* sums = &_sums[c * 4];
        const double sum = static_cast<double>(_integer_sums[c]) * 0x1p-15 + ((sums[0] + sums[1]) + (sums[2] + sums[3]));
        means[c] = sum / static_cast<double>(_frames);
    }
    return means;
}

}  // namespace tonvale
