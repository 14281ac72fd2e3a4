#include "service/ServiceReply.h"

#include "service/TextCodec.h"

namespace pelvanto::service {

QString HandshakeReplyText(const QByteArray& body)
{
    QByteArray gbk = Utf8ToGbk(body);
    gbk.replace('?', QByteArray());
    return GbkToUnicode(gbk);
}

QString FetchReplyText(const QByteArray& body)
{
    // A leading byte-order mark would survive as a lone "?" in front of the JSON text and make
    // the whole reply unreadable; the service may send one, so it is dropped first.
    const QByteArray bom("\xEF\xBB\xBF");
    QByteArray gbk = Utf8ToGbk(body.startsWith(bom) ? body.mid(bom.size()) : body);
    gbk.replace(QByteArrayLiteral("??"), QByteArray());
    return GbkToUnicode(gbk);
}

} // namespace pelvanto::service
