#include "lists/FetchedShop.h"

#include "lists/ReportListModel.h"

namespace pelvanto::lists {

QString CreditText(const QString& xinyu)
{
    if (!xinyu.startsWith(QLatin1Char('9')))
        return xinyu;
    const QString xy = xinyu.right(2);
    const QString x = xy.left(xy.size() - 1);
    const QChar y = xy.isEmpty() ? QChar() : xy.back();
    if (y == QLatin1Char('1'))
        return x + QStringLiteral("心");
    if (y == QLatin1Char('2'))
        return x + QStringLiteral("钻");
    if (y == QLatin1Char('3'))
        return x + QStringLiteral("皇冠");
    if (y == QLatin1Char('4'))
        return x + QStringLiteral("金冠");
    return xy;
}

QStringList ShopListCells(const FetchedShop& shop, const QString& number)
{
    QStringList cells(ShopColumn::Count);
    cells[ShopColumn::Number] = number;
    cells[ShopColumn::Account] = shop.account;
    cells[ShopColumn::Online] = shop.status;
    cells[ShopColumn::Certified] = shop.certifiedDate;
    cells[ShopColumn::ShopId] = shop.shopId;
    cells[ShopColumn::Visit] = CellMark::NotVisited;
    cells[ShopColumn::Action] = CellMark::Remove;
    cells[ShopColumn::ShopName] = shop.shopName;
    cells[ShopColumn::Protection] = shop.protection;
    cells[ShopColumn::Items] = shop.items;
    cells[ShopColumn::Credit] = CreditText(shop.credit);
    cells[ShopColumn::Opened] = shop.openedTime;
    cells[ShopColumn::ItemId] = shop.itemId;
    return cells;
}

} // namespace pelvanto::lists
