#pragma once

#include <QString>

namespace pelvanto::store {

// One row of taobaoshop as text, one member per column in the table's column order.
// NULL and empty values read as ""; integers as decimal digits (minus sign when negative);
// date-times as "2018-12-05 09:07:03" with leading zeros.
struct ShopRecord
{
    QString id;
    QString shopid;
    QString babyid;
    QString shopname;
    QString lianxi;
    QString shopdate;
    QString status;
    QString shoptime;
    QString addtime;

    bool operator==(const ShopRecord&) const = default;
};

} // namespace pelvanto::store
