/*
 * Writes the JSON by hand, one object per id, and joins them under "data"; a count of 0 gives an
 * empty array.
 */
#include "support/ShopReplies.h"

#include <QByteArrayList>

namespace pelvanto::test {

QByteArray FullShopsReply(int count)
{
    QByteArrayList elements;
    for (int id = 1; id <= count; ++id) {
        const QByteArray n = QByteArray::number(id);
        // Every value is a quoted string, numbers included. The id is appended to the 6 in babyid,
        // so shop 12 gets "612".
        elements.append("{\"shop_id\":\"" + n + "\",\"shop_user_nick\":\"店主" + n +
                        "\",\"status\":\"在线\",\"shop_add_date\":\"2019-2-27\",\"shop_name\":\"新店" + n +
                        "\",\"xiaobao\":\"0\",\"baby\":\"12\",\"xinyu\":\"953\","
                        "\"shop_add_time\":\"2019-2-27 8:05:00\",\"babyid\":\"6" +
                        n + "\"}");
    }
    return "{\"data\":[" + elements.join(',') + "]}";
}

} // namespace pelvanto::test
