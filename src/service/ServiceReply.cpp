#include "service/ServiceReply.h"

#include "service/TextCodec.h"

namespace pelvanto::service {
namespace {

QByteArray GbkWithoutByteOrderMark(const QByteArray& body)
{
    const QByteArray bom("\xEF\xBB\xBF");
    return Utf8ToGbk(body.startsWith(bom) ? body.mid(bom.size()) : body);
}

} // namespace

QString HandshakeReplyText(const QByteArray& body)
{
    QByteArray gbk = GbkWithoutByteOrderMark(body);
    gbk.replace('?', QByteArray());
    return GbkToUnicode(gbk);
}

QString FetchReplyText(const QByteArray& body)
{
    QByteArray gbk = GbkWithoutByteOrderMark(body);
    gbk.replace(QByteArrayLiteral("??"), QByteArray());
    return GbkToUnicode(gbk);
}

} // namespace pelvanto::service
