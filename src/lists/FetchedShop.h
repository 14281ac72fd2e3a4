#pragma once

#include <QString>
#include <QStringList>

namespace pelvanto::lists {

// One new shop as a fetch reply describes it: the service's values, named, not yet cells. The
// fetch hands these on; the shop list makes its cells from them (ShopListCells).
struct FetchedShop
{
    QString shopId;        // shop_id
    QString account;       // shop_user_nick: the keeper's Wangwang nickname
    QString status;        // status: the online state the service reports
    QString certifiedDate; // shop_add_date: the opening date
    QString openedTime;    // shop_add_time
    QString shopName;      // shop_name
    QString protection;    // xiaobao: the consumer-protection state
    QString items;         // baby: the number of items
    QString credit;        // xinyu, as the service sends it (CreditText shows it)
    QString itemId;        // babyid

    bool operator==(const FetchedShop&) const = default;
};

// The credit text of a xinyu value: values starting with "9" become their second-to-last
// character followed by 心/钻/皇冠/金冠 for a last character of 1/2/3/4 (953 -> 5皇冠); other
// values starting with "9" show their last two characters; everything else shows unchanged.
QString CreditText(const QString& xinyu);

// The shop list's fourteen cells for a fetched shop, in ShopColumn order: a new row is not visited
// yet and carries its remove button; number goes into the "ID" cell.
QStringList ShopListCells(const FetchedShop& shop, const QString& number = {});

} // namespace pelvanto::lists
