#include "base/output_format.h"

namespace tonvale {

QString output_format_name(OutputFormat format)
{
    switch (format) {
    case OutputFormat::Flac:
        return QStringLiteral("flac");
    case OutputFormat::Same:
        return QStringLiteral("same");
    case OutputFormat::Wav:
        break;
    }
    return QStringLiteral("wav");
}

std::optional<OutputFormat> parse_output_format(const QString& name)
{
    for (const OutputFormat format : {OutputFormat::Wav, OutputFormat::Flac, OutputFormat::Same})
        if (name.compare(output_format_name(format), Qt::CaseInsensitive) == 0)
            return format;
    return std::nullopt;
}

bool writes_flac(OutputFormat format, const QString& input_name)
{
    switch (format) {
    case OutputFormat::Flac:
        return true;
    case OutputFormat::Same:
        return input_name.endsWith(QLatin1String(".flac"), Qt::CaseInsensitive);
    case OutputFormat::Wav:
        break;
    }
    return false;
}

}  // namespace tonvale
