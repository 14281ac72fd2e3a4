#pragma once

#include <QByteArray>

namespace pelvanto::test {

// The nickname an online-status request asks about: the bytes of its uid parameter, each of which
// the request carries as "%" and one or two hex digits. Empty when the target has no uid.
QByteArray RequestedNickname(const QByteArray& target);

} // namespace pelvanto::test
