/*
 * Converts UTF-8 reply bodies to text through GBK; the two public functions differ only in which
 * question marks they strip.
 */
#include "service/ServiceReply.h"

#include "text/TextCodec.h"

namespace pelvanto::service {
namespace {

QByteArray GbkWithoutByteOrderMark(const QByteArray& body)
{
    const QByteArray bom("\xEF\xBB\xBF");
    return text::Utf8ToGbk(body.startsWith(bom) ? body.mid(bom.size()) : body);
}

} // namespace

QString HandshakeReplyText(const QByteArray& body)
{
    QByteArray gbk = GbkWithoutByteOrderMark(body);
    gbk.replace('?', QByteArray());
    return text::GbkToUnicode(gbk);
}

QString FetchReplyText(const QByteArray& body)
{
    QByteArray gbk = GbkWithoutByteOrderMark(body);
    gbk.replace(QByteArrayLiteral("??"), QByteArray());
    return text::GbkToUnicode(gbk);
}

} // namespace pelvanto::service
