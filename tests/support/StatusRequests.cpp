/*
 * Recovers the raw bytes of the uid parameter by splitting it at each "%" and reading every piece
 * as one hex number.
 */
#include "support/StatusRequests.h"

#include <QByteArrayList>

namespace pelvanto::test {

QByteArray RequestedNickname(const QByteArray& target)
{
    const qsizetype start = target.indexOf("uid=");
    if (start < 0)
        return {};
    const qsizetype end = target.indexOf('&', start);
    QByteArray bytes;
    // "uid=%C4%e" splits into "", "C4" and "e"; the empty piece is skipped and the bytes are C4
    // 0E.
    for (const QByteArray& part : target.mid(start + 4, end < 0 ? -1 : end - start - 4).split('%')) {
        if (!part.isEmpty())
            bytes.append(char(part.toInt(nullptr, 16)));
    }
    return bytes;
}

} // namespace pelvanto::test
