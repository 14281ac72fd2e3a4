#include "store/StoreWrite.h"

namespace pelvanto::store {

StoreWrite StoreWrite::SaveSettings(const SettingsRow& row)
{
    return {Kind::SaveSettings, QStringList(row.begin(), row.end())};
}

StoreWrite StoreWrite::CountContact(const QString& shopId)
{
    return {Kind::CountContact, {shopId}};
}

StoreWrite StoreWrite::StoreShop(const QString& shopId, const QString& babyId, const QString& shopName,
                                 const QString& shopDate, const QString& shopTime, const QDateTime& addTime)
{
    // The time the shop was fetched, not the time the write finally goes through.
    return {Kind::StoreShop,
            {shopId, babyId, shopName, shopDate, shopTime, addTime.toString(Qt::ISODateWithMs)}};
}

StoreWrite StoreWrite::DeleteAddedBefore(const QDate& cutoff)
{
    return {Kind::DeleteAddedBefore, {cutoff.toString(Qt::ISODate)}};
}

bool StoreWrite::IsWellFormed(int kind, const QStringList& values)
{
    switch (Kind(kind)) {
    case Kind::SaveSettings:
        return values.size() == int(SettingsRow().size());
    case Kind::CountContact:
    case Kind::DeleteAddedBefore:
        return values.size() == 1;
    case Kind::StoreShop:
        return values.size() == 6;
    }
    return false;
}

} // namespace pelvanto::store
