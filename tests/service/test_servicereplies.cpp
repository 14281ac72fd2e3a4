#include "core/Caption.h"
#include "lists/FetchedShop.h"
#include "core/ProgramState.h"
#include "service/FetchWorker.h"
#include "service/JsonDocument.h"
#include "service/ServiceConfig.h"
#include "service/ServiceHandshake.h"
#include "text/TextCodec.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/TempStore.h"

#include <QTest>

// The service's replies as ordinary web servers send them: whatever the headers and the body
// announce, a reply is UTF-8 and must give the same caption, rows and stored shops.

using namespace pelvanto;
using pelvanto::test::LoopbackServer;

namespace {

// Both names are non-ASCII, so a wrong decoding shows up at once. The handshake and each fetched
// shop send the same pair, which lets one expected value serve for both.
const QString Software = QStringLiteral("新店宝");
const QString Shoper = QStringLiteral("掌柜甲");

// The fields hold the text as sent, except credit: that is the text the row must show for the
// number in xinyu, for example 953 as 5皇冠 and 912 as 1钻.
struct Shop
{
    QString id, nick, status, name, xiaobao, baby, xinyu, credit;
};
const QList<Shop> Shops = {
    {"101", QStringLiteral("张三的小店"), QStringLiteral("在线"), QStringLiteral("茶叶铺"),
     QStringLiteral("已消保"), QStringLiteral("有"), "953", QStringLiteral("5皇冠")},
    {"102", QStringLiteral("李四ab"), QStringLiteral("离线"), QStringLiteral("服装·女装"),
     QStringLiteral("无消保"), QStringLiteral("无"), "912", QStringLiteral("1钻")},
};

// One form in which the service may send its replies.
struct Form
{
    bool escaped = false;       // every non-ASCII character as a \u escape
    bool byteOrderMark = false; // EF BB BF in front
    QByteArray headerLine;      // a Content-Type line, or none
    bool marker = false;        // "utf-8" inside the body's first bytes
};

QByteArray Member(const char* name, const QString& value)
{
    // Nothing is escaped here, so a value must not contain a quote or a backslash.
    return '"' + QByteArray(name) + "\":\"" + value.toUtf8() + '"';
}

QByteArray HandshakeJson(const QByteArray& fetchHost)
{
    // The address has only "domain" as its host, and name carries the real host and port. The
    // request reaches the fetch server only if the fetch puts the two together.
    return "[{" + Member("main", QStringLiteral("http://domain/newtaobao/get.php")) + ',' +
           Member("name", QString::fromLatin1(fetchHost)) + ',' + Member("software", Software) + ',' +
           Member("shoper", Shoper) + "}]";
}

QByteArray FetchJson()
{
    QByteArrayList elements;
    for (const Shop& s : Shops) {
        elements.append("{" + Member("shop_id", s.id) + ',' + Member("shop_user_nick", s.nick) + ',' +
                        Member("status", s.status) + ',' + Member("shop_add_date", "2019-2-27") + ',' +
                        Member("shop_name", s.name) + ',' + Member("xiaobao", s.xiaobao) + ',' +
                        Member("baby", s.baby) + ',' + Member("xinyu", s.xinyu) + ',' +
                        Member("shop_add_time", "2019-2-27 8:05:00") + ',' + Member("babyid", "b" + s.id) +
                        ',' + Member("software", Software) + ',' + Member("shoper", Shoper) + "}");
    }
    return '[' + elements.join(',') + ']';
}

QByteArray EscapeNonAscii(const QByteArray& utf8)
{
    QByteArray out;
    // The loop goes over UTF-16 units, so a character beyond U+FFFF would become two escapes, the
    // surrogate pair that JSON asks for.
    for (const QChar c : QString::fromUtf8(utf8)) {
        if (c.unicode() < 0x80)
            out += char(c.unicode());
        else
            out += "\\u" + QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
    }
    return out;
}

QByteArray Body(const Form& form, const QByteArray& data)
{
    // The marker member is put before the data so that it falls within the first bytes. With it
    // the body starts {"charset":"utf-8","data":[ and the reader has to pass over the extra
    // member.
    QByteArray json =
        "{" + QByteArray(form.marker ? "\"charset\":\"utf-8\"," : "") + "\"data\":" + data + "}";
    if (form.escaped)
        json = EscapeNonAscii(json);
    // The byte order mark is added after the escaping, which would not keep its three bytes as
    // they are.
    return (form.byteOrderMark ? QByteArray("\xEF\xBB\xBF") : QByteArray()) + json;
}

class CollectingSink final : public service::FetchSink
{
public:
    void fetchCodes(int, int) override {}
    void addShop(const lists::FetchedShop& shop) override { rows.append(lists::ShopListCells(shop)); }
    void serviceInfo(const QString& software, const QString& shoper) override
    {
        infos.append({software, shoper});
    }
    bool askInvalidSignature(const QString&) override { return false; }

    QList<QStringList> rows;
    QList<QPair<QString, QString>> infos;
};

// What a handshake followed by one fetch leaves behind.
struct Outcome
{
    bool handshakeAnswered = false;
    QStringList captions;
    QString softwareName;
    QString shoperValue;
    QStringList hostNames;
    QList<QStringList> rows;
    QList<QPair<QString, QString>> infos;
    QList<store::ShopRecord> stored;
    QByteArray fetchRequestLine;
};

Outcome Run(const Form& form)
{
    Outcome outcome;
    LoopbackServer fetchServer;
    LoopbackServer handshakeServer;
    auto serve = [form](const QByteArray& data) {
        return [form, data](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            if (!form.headerLine.isEmpty())
                reply.headerLines = {form.headerLine};
            reply.body = Body(form, data);
            return reply;
        };
    };
    handshakeServer.setHandler(serve(HandshakeJson(fetchServer.hostPort())));
    fetchServer.setHandler(serve(FetchJson()));

    // The handshake, as the startup sequence runs it.
    service::ServiceConfig config;
    config.primaryHost = QString::fromLatin1(handshakeServer.hostPort());
    config.fallbackHost = config.primaryHost;
    config.totalTimeoutMs = 5000;
    ProgramState state;
    state.InstallationId = QStringLiteral("0123456789abcdef");
    state.RequestSignature = QStringLiteral("&sign=00112233445566778899aabbccddeeff&singkey=3211461756");
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock{QDateTime(QDate(2019, 3, 1), QTime(10, 0, 0))};
    service::JsonDocument document;
    service::HandshakeContext context{boxes, clock, [&](const QString& c) { outcome.captions.append(c); }};
    const service::HandshakeResult learnt =
        service::ServiceHandshake(config, state.InstallationId, state.RequestSignature, document, context);
    service::ApplyHandshakeResult(learnt, state);
    outcome.handshakeAnswered = learnt.answered();
    outcome.softwareName = state.SoftwareName;
    outcome.shoperValue = state.ShoperValue;
    outcome.hostNames = state.ServiceHostNames;

    // One fetch with what the handshake learnt, into a real store.
    test::TempStore temp;
    store::LocalStore& store = temp.store();
    service::FetchSnapshot snapshot;
    snapshot.fetchUrlTemplate = state.FetchUrlTemplate;
    snapshot.serviceHostNames = state.ServiceHostNames;
    snapshot.shoperValue = state.ShoperValue;
    snapshot.installationId = state.InstallationId;
    snapshot.requestSignature = state.RequestSignature;
    snapshot.dateText = QStringLiteral("2019-3-1");
    snapshot.countText = QStringLiteral("20");
    snapshot.randomDaysSetting = QStringLiteral("3");
    snapshot.dedupeWithLocal = true;
    snapshot.saveToLocal = true;
    snapshot.localDataPolicy = LocalDataRule::KeepAll;
    snapshot.today = QDate(2019, 3, 1);
    CollectingSink sink;
    {
        store::StoreQueue queue(store);
        service::FetchWorker(snapshot, config, queue, clock, sink).run();
    }
    outcome.rows = sink.rows;
    outcome.infos = sink.infos;
    outcome.stored = store.AllShops();
    outcome.fetchRequestLine = fetchServer.requests().value(0).requestLine;
    return outcome;
}

} // namespace

// Lets Qt Test keep a Form in a data column. It has to stand outside the namespace and before the
// first use of the column.
Q_DECLARE_METATYPE(Form)

class ServiceRepliesTest : public QObject
{
    Q_OBJECT

private slots:
    void everyFormReadsTheSame_data()
    {
        QTest::addColumn<Form>("form");
        // An empty line stands for no header at all. The odd spellings matter because header names
        // and charset values ignore case.
        const QList<QPair<const char*, QByteArray>> headers = {
            {"no Content-Type", {}},
            {"application/json", "Content-Type: application/json"},
            {"charset=utf-8", "Content-Type: text/html; charset=utf-8"},
            {"CHARSET=UTF-8", "CONTENT-TYPE: TEXT/HTML; CHARSET=UTF-8"},
            {"Charset=Utf-8", "content-type: application/json;Charset=Utf-8"},
        };
        for (const bool escaped : {false, true}) {
            for (const bool bom : {false, true}) {
                for (const auto& [headerName, headerLine] : headers) {
                    for (const bool marker : {false, true}) {
                        // The label names all four choices, so each row can be picked out: 2
                        // escapings x 2 BOM choices x 5 headers x 2 markers make 40 rows.
                        QTest::addRow("%s, %s, %s, %s", escaped ? "\\u escapes" : "raw UTF-8",
                                      bom ? "BOM" : "no BOM", headerName,
                                      marker ? "utf-8 in body" : "no marker")
                            << Form{escaped, bom, headerLine, marker};
                    }
                }
            }
        }
    }

    void everyFormReadsTheSame()
    {
        QFETCH(Form, form);
        const Outcome o = Run(form);

        QVERIFY(o.handshakeAnswered);
        QCOMPARE(o.captions, QStringList{CaptionFor(Software)});
        QCOMPARE(o.softwareName, Software);
        QCOMPARE(o.shoperValue, Shoper);
        // Only the number is checked, since the name contains a port that differs from run to run.
        QCOMPARE(o.hostNames.size(), 1);
        // The fetch echoes the shoper value in GBK, as every text that leaves the program.
        QVERIFY2(o.fetchRequestLine.endsWith("&shoper=" + text::UnicodeToGbk(Shoper) + " HTTP/1.1"),
                 o.fetchRequestLine.toPercentEncoding(" /?&=:").constData());

        QCOMPARE(o.rows.size(), Shops.size());
        for (int i = 0; i < Shops.size(); ++i) {
            const Shop& s = Shops[i];
            // The two empty cells, 未访问 and 删除 do not come from the reply; the program fills them
            // in. The credit cell shows the converted text, not the number sent.
            const QStringList expected = {
                QString(), s.nick,    s.status, "2019-2-27", QString(),           s.id,      "未访问", "删除",
                s.name,    s.xiaobao, s.baby,   s.credit,    "2019-2-27 8:05:00", "b" + s.id};
            QCOMPARE(o.rows[i], expected);
            QCOMPARE(o.infos.value(i), (QPair<QString, QString>{Software, Shoper}));
        }

        QCOMPARE(o.stored.size(), Shops.size());
        QStringList storedNicks;
        for (const store::ShopRecord& r : o.stored)
            storedNicks.append(r.shopid + ' ' + r.shopname + ' ' + r.babyid);
        // Sorted so that this check does not depend on the order in which the store returns its
        // shops.
        storedNicks.sort();
        QCOMPARE(storedNicks,
                 (QStringList{QStringLiteral("101 张三的小店 b101"), QStringLiteral("102 李四ab b102")}));
        // Every stored value is the same as from the plainest form.
        static const QList<store::ShopRecord> plain = Run(Form{}).stored;
        // The static value is computed once, on the first row, and shared by the later ones.
        // Unlike the check above, this compares whole records and their order.
        QCOMPARE(o.stored, plain);
    }
};

QTEST_GUILESS_MAIN(ServiceRepliesTest)
#include "test_servicereplies.moc"
