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
    QByteArray gbk = Utf8ToGbk(body);
    gbk.replace(QByteArrayLiteral("??"), QByteArray());
    return GbkToUnicode(gbk);
}

} // namespace pelvanto::service
