#include "base/sample_mean.h"

#include <sndfile.h>

#include <QFileInfo>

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
// running sums (which the processor adds side by side) give what one gives.
// 16-bit samples are summed as integers, exactly; their float reads are
// multiples of 2^-15, so below 2^38 of them the running double sum is exact
// too and equals the integer sum. Other subtypes keep the one running sum.
SampleMeanSum::SampleMeanSum(int subtype, std::int64_t total_samples)
    : _exact_in_any_order((subtype == SF_FORMAT_PCM_24 && total_samples < (std::int64_t{1} << 30))
                          || (subtype == SF_FORMAT_PCM_16 && total_samples < (std::int64_t{1} << 38)))
{
}

void SampleMeanSum::add(std::span<const float> block)
{
    std::size_t i = 0;
    if (_exact_in_any_order) {
        for (; i + 4 <= block.size(); i += 4) {
            _sums[0] += static_cast<double>(block[i]);
            _sums[1] += static_cast<double>(block[i + 1]);
            _sums[2] += static_cast<double>(block[i + 2]);
            _sums[3] += static_cast<double>(block[i + 3]);
        }
    }
    for (; i < block.size(); ++i)
        _sums[0] += static_cast<double>(block[i]);
    _count += static_cast<std::int64_t>(block.size());
}

void SampleMeanSum::add(std::span<const std::int16_t> block)
{
    if (_exact_in_any_order) {
        std::int64_t sum = 0;
        for (const std::int16_t x : block)
            sum += x;
        _integer_sum += sum;
    } else {
        for (const std::int16_t x : block)
            _sums[0] += static_cast<double>(x) * 0x1p-15;
    }
    _count += static_cast<std::int64_t>(block.size());
}

double SampleMeanSum::mean() const
{
    if (_count == 0)
        return 0.0;
    const double sum = static_cast<double>(_integer_sum) * 0x1p-15 + ((_sums[0] + _sums[1]) + (_sums[2] + _sums[3]));
    return sum / static_cast<double>(_count);
}

}  // namespace tonvale
