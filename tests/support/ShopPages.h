#pragma once

#include "support/LoopbackServer.h"

#include <QByteArray>
#include <QString>

namespace pelvanto::test {

// Marketplace search pages as tests serve them. Texts use "\n" for line breaks; the page shows
// them pre-formatted, so the browser's page text has exactly these lines and spaces.
namespace shoppages {

// A page whose page text is text.
QByteArray Preformatted(const QString& text);
// A page that shows "正在加载" and puts text in its place delayMs after loading.
QByteArray LateText(const QString& text, int delayMs);

// A personal shop's search page.
QString PersonalText(const QString& keeper, const QString& name, int items, bool online, bool protectedShop);
// A business shop's search page; qualification empty: no "资      质：" line.
QString BusinessText(const QString& keeper, const QString& name, int items, const QString& qualification);
// A Tmall shop's page: a business page naming the Tmall domain.
QString TmallText(const QString& keeper, const QString& tmallDomain);
// About sizeBytes of page text built to make lazy patterns slow: every pattern's opener over and
// over, each closer only once, before them all.
QString HostileText(int sizeBytes);

LoopbackServer::Reply Html(const QByteArray& body, int status = 200);

// The shop number N of a Host header "shopN.localhost:PORT"; -1 when it is not of that form.
int ShopNumber(const LoopbackServer::Request& request);

} // namespace shoppages

} // namespace pelvanto::test
