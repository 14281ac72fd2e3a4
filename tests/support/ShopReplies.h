#pragma once

#include <QByteArray>

namespace pelvanto::test {

// A fetch reply of the shop-data service with count complete shops, ids 1..count, every member
// filled the way the service sends it (UTF-8 Chinese nicknames and shop names).
QByteArray FullShopsReply(int count);

} // namespace pelvanto::test
