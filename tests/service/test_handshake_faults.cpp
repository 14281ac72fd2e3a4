// The startup handshake against endpoints that fail in the ways web services fail in the wild:
// a failed primary falls through to the fallback without a word; when both fail the user sees
// the one failure box, and the handshake learns nothing from what arrived.

#include "core/ProgramState.h"
#include "service/JsonDocument.h"
#include "service/ServiceConfig.h"
#include "service/ServiceHandshake.h"
#include "support/FakePlatform.h"
#include "support/FaultyReplies.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"

#include <QElapsedTimer>
#include <QTest>

#include <memory>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;
using pelvanto::test::ServiceFault;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

namespace {

// The values come back in the assertions: "main" becomes FetchUrlTemplate, "name" the single entry
// of ServiceHostNames, and "software" the first part of the caption.
const QByteArray SoundHandshake =
    "{\"data\":[{\"main\":\"http://domain/get.php\",\"name\":\"127.0.0.1\",\"software\":\"新店宝\"}]}";

// One startup attempt with two sound endpoints; a test breaks what it needs before calling run().
// The caption callback captures this, so an instance has to stay where it was built. boxes and
// clock stand before context because its initializer uses them.
struct Handshake
{
    LoopbackServer primary{test::FaultyService(ServiceFault::None, SoundHandshake)};
    LoopbackServer fallback{test::FaultyService(ServiceFault::None, SoundHandshake)};
    service::ServiceConfig config;
    ProgramState state;
    service::JsonDocument document;
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock;
    QStringList captions;
    service::HandshakeContext context{boxes, clock, [this](const QString& c) { captions.append(c); }};

    // The servers are members, so their ports are known by the time the body copies them into the
    // config. Connecting and the whole exchange share one limit, which keeps the cost of a stalled
    // endpoint the same wherever it stalls.
    explicit Handshake(int timeLimitMs = test::FaultTimeLimitMs)
    {
        config.primaryHost = QString::fromLatin1(primary.hostPort());
        config.fallbackHost = QString::fromLatin1(fallback.hostPort());
        config.connectTimeoutMs = timeLimitMs;
        config.totalTimeoutMs = timeLimitMs;
        state.InstallationId = QStringLiteral("0123456789abcdef");
        state.RequestSignature = QStringLiteral("&sign=00112233445566778899aabbccddeeff&singkey=3211461756");
    }
    // As the startup sequence runs it: what the handshake learnt goes into the program record.
    bool run()
    {
        // The handshake gets just the two request values from state; its findings reach state
        // through ApplyHandshakeResult, so checking state after run() shows what was learnt.
        const service::HandshakeResult result = service::ServiceHandshake(
            config, state.InstallationId, state.RequestSignature, document, context);
        service::ApplyHandshakeResult(result, state);
        return result.answered();
    }
};

} // namespace

// Qt Test runs the private slots and pairs a slot X with X_data by name, so both have to be
// renamed together.
class HandshakeFaultsTest : public QObject
{
    Q_OBJECT

private slots:
    void faultyEndpoints_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("down");
        QTest::addColumn<bool>("fallbackSound");
        // Each fault gives two rows, for example "nothing listening, fallback sound", which must
        // succeed, and "nothing listening, fallback the same", which must show the box.
        const auto rows = [](const char* name, ServiceFault fault, bool down) {
            QTest::addRow("%s, fallback sound", name) << int(fault) << down << true;
            QTest::addRow("%s, fallback the same", name) << int(fault) << down << false;
        };
        // The None here has no effect on the outcome: with down set, the test points the config at
        // a closed port and the sound handler is not asked.
        rows("nothing listening", ServiceFault::None, true);
        for (const auto& [name, fault] : test::AllServiceFaults())
            rows(name, fault, false);
    }
    void faultyEndpoints()
    {
        QFETCH(int, fault);
        QFETCH(bool, down);
        QFETCH(bool, fallbackSound);
        Handshake h;
        const auto handler = test::FaultyService(ServiceFault(fault), SoundHandshake);
        h.primary.setHandler(handler);
        if (!fallbackSound)
            h.fallback.setHandler(handler);
        // The temporary server exists to obtain a port. It is destroyed at the end of this block,
        // so the address has no listener by the time run() connects.
        if (down) {
            const auto gone = std::make_unique<LoopbackServer>();
            h.config.primaryHost = QString::fromLatin1(gone->hostPort());
            if (!fallbackSound)
                h.config.fallbackHost = h.config.primaryHost;
        }
        // The answer has to be scripted before run(), because the box is shown during that call.
        if (!fallbackSound)
            h.boxes.expect(Buttons::Ok, Answer::Ok);
        QElapsedTimer elapsed;
        elapsed.start();
        const bool answered = h.run();
        // At most one time limit per endpoint, and some slack.
        QVERIFY2(elapsed.elapsed() < 4 * test::FaultTimeLimitMs,
                 qPrintable(QString::number(elapsed.elapsed())));
        // The primary fails in all rows, so success depends on the fallback alone.
        QCOMPARE(answered, fallbackSound);
        if (fallbackSound) {
            QVERIFY(h.boxes.shown().isEmpty());
            QCOMPARE(h.state.FetchUrlTemplate, QStringLiteral("http://domain/get.php"));
            QCOMPARE(h.state.ServiceHostNames, QStringList{QStringLiteral("127.0.0.1")});
            // The caption is the reply's "software" value with the version appended, and it is set
            // once although two endpoints were tried.
            QCOMPARE(h.captions, QStringList{QStringLiteral("新店宝 v5.8")});
            return;
        }
        QCOMPARE(h.boxes.shown().size(), 1);
        QCOMPARE(h.boxes.shown()[0].title, QStringLiteral("无法启动"));
        QCOMPARE(h.boxes.shown()[0].text, QStringLiteral("启动软件失败，请联系系统管理员"));
        QVERIFY(h.state.FetchUrlTemplate.isEmpty());
        QVERIFY(h.state.ServiceHostNames.isEmpty());
        QCOMPARE(h.state.ServiceHostCount, 0);
        QVERIFY(h.captions.isEmpty());
    }

    // A 50 MB reply is refused while it arrives: it counts as a failed endpoint, even though it
    // is well-formed and would have named the fetch endpoint.
    void fiftyMegabyteReply_data()
    {
        QTest::addColumn<bool>("fallbackSound");
        QTest::newRow("fallback sound") << true;
        QTest::newRow("fallback the same") << false;
    }
    void fiftyMegabyteReply()
    {
        QFETCH(bool, fallbackSound);
        Handshake h(60000); // only the size may end these exchanges
        QByteArray huge = SoundHandshake;
        // A different host name tells the replies apart: had the huge one been accepted,
        // ServiceHostNames would hold huge.example instead of 127.0.0.1.
        huge.replace("127.0.0.1", "huge.example");
        // The filler goes in as a complete "msg" member in front of "software", so the text stays
        // valid JSON and size is the one thing wrong with it.
        huge.insert(huge.indexOf("\"software\""), "\"msg\":\"" + QByteArray(50 * 1000 * 1000, 'x') + "\",");
        h.primary.setHandler(test::FaultyService(ServiceFault::None, huge));
        if (!fallbackSound) {
            h.fallback.setHandler(test::FaultyService(ServiceFault::None, huge));
            h.boxes.expect(Buttons::Ok, Answer::Ok);
        }
        huge.clear();
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(h.run(), fallbackSound);
        // 20 seconds is well under the 60 second limit set above, so a pass means that size and
        // not a timeout ended the exchange, even when both endpoints send the huge reply.
        QVERIFY2(elapsed.elapsed() < 20000, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(h.state.ServiceHostNames,
                 fallbackSound ? QStringList{QStringLiteral("127.0.0.1")} : QStringList());
        QCOMPARE(h.boxes.shown().size(), fallbackSound ? 0 : 1);
    }
};

QTEST_GUILESS_MAIN(HandshakeFaultsTest)
#include "test_handshake_faults.moc"
