#include "service/RequestSignature.h"

#include "text/Md5.h"
#include "text/TextCodec.h"

namespace pelvanto::service {

QString ComputeRequestSignature(qint64 msSinceEpoch, const QString& installationId, double multiplier1,
                                double multiplier2)
{
    // The first ten digits of the millisecond count are the whole seconds (until the year 2286).
    const double seconds = text::TextToNumber(QString::number(msSinceEpoch).left(10));
    const QString first = text::NumberText(seconds * multiplier1);
    const QString stamp = text::NumberText(seconds * multiplier2);
    const QString inner = text::Md5Hex((first + stamp).toLatin1()).left(10);
    const QString outer = text::Md5Hex((inner + installationId).toLatin1());
    return QStringLiteral("&sign=") + outer + QStringLiteral("&singkey=") + stamp;
}

} // namespace pelvanto::service
