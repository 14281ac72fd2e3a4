#pragma once

#include <QString>

namespace pelvanto::service {

// The query suffix "&sign=<outer digest>&singkey=<stamp>" that every service request carries.
// msSinceEpoch is the clock reading in milliseconds since 1970-01-01 00:00 UTC; the service checks
// the signature with the same two multipliers and installation id.
QString ComputeRequestSignature(qint64 msSinceEpoch, const QString& installationId, double multiplier1,
                                double multiplier2);

} // namespace pelvanto::service
