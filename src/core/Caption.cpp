/*
 * Joins a program name and the build's version, with one function serving the default name too.
 */
#include "core/Caption.h"

#include "pelvanto/BuildConfig.h"

namespace pelvanto {

QString CaptionFor(const QString& softwareName)
{
    return softwareName + QStringLiteral(" v") + QLatin1String(buildconfig::ProgramVersion);
}

QString DefaultCaption()
{
    return CaptionFor(QStringLiteral("Pelvanto"));
}

} // namespace pelvanto
