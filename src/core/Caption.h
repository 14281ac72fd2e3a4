#pragma once

#include <QString>

namespace pelvanto {

// The window caption: a program name followed by " v" and the program's version (from the
// project's version in the build).
QString CaptionFor(const QString& softwareName);

// The caption before the service has named the software.
QString DefaultCaption();

} // namespace pelvanto
