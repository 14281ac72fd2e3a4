/*
 * Runs the service handshake against two local HTTP servers, a primary and a fallback, and checks
 * what reaches the program record, the captions, the message boxes and the clock. Fixture holds
 * those parts together; a test gives it two reply bodies, scripts the box answers and presets the
 * record, calls run(), then reads the state and the fakes. run() performs the handshake and
 * applies its result, so both steps are tested as one. Two table-driven tests go without servers
 * and call ApplyHandshakeResult and ParseServiceDateTime directly.
 */
#include "core/ProgramState.h"
#include "service/JsonDocument.h"
#include "service/ServiceConfig.h"
#include "service/ServiceHandshake.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"

#include <QTest>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

namespace {

LoopbackServer::Handler answer(const QByteArray& body)
{
    // The body is captured by copy because the server calls the handler long after this function
    // has returned. The request is ignored, so each path gets the same reply.
    return [body](const LoopbackServer::Request&) {
        LoopbackServer::Reply reply;
        reply.headerLines = {"Content-Type: application/json"};
        reply.body = body;
        return reply;
    };
}

// A port with nothing listening: a server that was started and stopped.
QString closedHostPort()
{
    LoopbackServer gone;
    // The text is built before the local server is destroyed, so the returned string stays valid
    // while the port closes.
    return QString::fromLatin1(gone.hostPort());
}

// The order of the members matters: boxes and clock are handed to context and must be constructed
// before it. The caption lambda holds this, so a Fixture must stay at the address where it was
// built.
struct Fixture
{
    LoopbackServer primary;
    LoopbackServer fallback;
    service::ServiceConfig config;
    ProgramState state;
    service::JsonDocument document;
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock;
    QStringList captions;
    service::HandshakeContext context{boxes, clock, [this](const QString& c) { captions.append(c); }};

    Fixture(const QByteArray& primaryBody, const QByteArray& fallbackBody)
        : primary(answer(primaryBody)), fallback(answer(fallbackBody))
    {
        // The servers' ports are known once the members exist, so the configuration is filled here
        // in the body. A test may still change a host before run().
        config.primaryHost = QString::fromLatin1(primary.hostPort());
        config.fallbackHost = QString::fromLatin1(fallback.hostPort());
        config.totalTimeoutMs = 5000;
        // Both values reappear letter for letter in the request line that
        // primaryAnswerFillsTheServiceLink expects; change them there too.
        state.InstallationId = QStringLiteral("0123456789abcdef");
        state.RequestSignature = QStringLiteral("&sign=00112233445566778899aabbccddeeff&singkey=3211461756");
    }
    // As the startup sequence runs it: what the handshake learnt goes into the program record.
    bool run()
    {
        const service::HandshakeResult result = service::ServiceHandshake(
            config, state.InstallationId, state.RequestSignature, document, context);
        // Applied even when nothing answered; leaving the record alone in that case is up to
        // ApplyHandshakeResult.
        service::ApplyHandshakeResult(result, state);
        return result.answered();
    }
};

} // namespace

class ServiceHandshakeTest : public QObject
{
    Q_OBJECT

private slots:
    void primaryAnswerFillsTheServiceLink()
    {
        Fixture f("{\"data\":[{\"main\":\"http://domain/newtaobao/"
                  "get.php\",\"name\":\"a\",\"software\":\"新店宝\",\"shoper\":\"s1\"},"
                  "{\"main\":\"http://other/x.php\",\"name\":\"\",\"shoper\":\"s2\"},"
                  "{\"name\":\"b\",\"software\":\"新店宝2\"}]}",
                  "");
        QVERIFY(f.run());
        QCOMPARE(f.state.FetchUrlTemplate, QStringLiteral("http://domain/newtaobao/get.php"));
        QCOMPARE(f.state.ServiceHostNames, (QStringList{"a", "b"}));
        QCOMPARE(f.state.ServiceHostCount, 2);
        QCOMPARE(f.state.ShoperValue, QStringLiteral("s1")); // first non-empty one stays on the primary
        QCOMPARE(f.state.SoftwareName, QStringLiteral("新店宝2"));
        // The second element has no software: the caption keeps the first name.
        QCOMPARE(f.captions, (QStringList{"新店宝 v5.8", "新店宝2 v5.8"}));
        // One usable reply from the primary is enough; the fallback must not be contacted at all.
        QCOMPARE(f.fallback.requestCount(), 0);

        const auto requests = f.primary.requests();
        QCOMPARE(requests.size(), 1);
        // The signature is joined on as it stands, since it brings its own leading "&"; only the
        // installation id gets a parameter name here.
        QCOMPARE(requests[0].requestLine,
                 QByteArray("GET /newtaobao/admin/domain5.8.php?ym=0123456789abcdef"
                            "&sign=00112233445566778899aabbccddeeff&singkey=3211461756 HTTP/1.1"));
    }

    void fallsBackWhenThePrimaryYieldsNoElement_data()
    {
        // The primary is up and replies in every row, so it is the content that must trigger the
        // fallback, not a failed connection. The bodies are wrapped in QByteArray because Qt Test
        // stores a bare literal as a QString, which would not match the column type.
        QTest::addColumn<QByteArray>("primaryBody");
        QTest::newRow("empty data") << QByteArray("{\"data\":[]}");
        QTest::newRow("empty body") << QByteArray();
        QTest::newRow("not json") << QByteArray("<html>502 Bad Gateway</html>");
        QTest::newRow("data not an array of elements") << QByteArray("{\"data\":\"x\"}");
        // A name can be made out before the text breaks off, yet the whole reply must count as
        // having no element; otherwise "a" would appear among the host names.
        QTest::newRow("truncated") << QByteArray("{\"data\":[{\"name\":\"a\"");
    }
    // Qt Test runs this once for each row of the slot with the same name plus _data; the QFETCH
    // variable must be named like the column.
    void fallsBackWhenThePrimaryYieldsNoElement()
    {
        QFETCH(QByteArray, primaryBody);
        Fixture f(primaryBody, "{\"data\":[{\"name\":\"h1\",\"shoper\":\"x\"},{\"name\":\"h2\"}]}");
        // Preset so that an overwrite can be seen: "x" from h1 is replaced by nothing from h2, and
        // that empty value then replaces this one.
        f.state.ShoperValue = QStringLiteral("kept?");
        QVERIFY(f.run());
        QCOMPARE(f.fallback.requestCount(), 1);
        QCOMPARE(f.state.ServiceHostNames, (QStringList{"h1", "h2"}));
        // On the fallback every element replaces the shoper value, even with nothing.
        QCOMPARE(f.state.ShoperValue, QString());
        // Neither fallback element has a software name, so there is nothing to build a caption
        // from.
        QVERIFY(f.captions.isEmpty());
    }

    void neitherEndpointAnswers()
    {
        Fixture f("", "{}");
        // The two endpoints fail in different ways: the primary has no listener, while the
        // fallback replies with an object that has no data.
        f.config.primaryHost = closedHostPort();
        f.boxes.expect(Buttons::Ok, Answer::Ok);
        QVERIFY(!f.run());
        const auto shown = f.boxes.shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, QStringLiteral("无法启动"));
        QCOMPARE(shown[0].text, QStringLiteral("启动软件失败，请联系系统管理员"));
        // The fallback is asked once and not retried before the box appears.
        QCOMPARE(f.fallback.requestCount(), 1);
    }

    void messagesNeedAServiceTime()
    {
        Fixture f("{\"data\":[{\"name\":\"a\",\"msg\":\"no time, not shown\"},"
                  "{\"now_time\":\"2019-3-1 8:5:9\",\"msg\":\"first\"},"
                  "{\"now_time\":\"2020-01-02 10:00:00\",\"msg\":\"second\"}]}",
                  "");
        // The first element's message waits until a time arrives, so it is the one shown first.
        f.boxes.expect(Buttons::YesNo, Answer::Yes);
        // The answers are used in order: Yes to the first box, No to the second. That is why one
        // clock call is expected below, with the 2019 time and not the 2020 one. The text "first"
        // appears in neither box.
        f.boxes.expect(Buttons::YesNo, Answer::No);
        QVERIFY(f.run());
        const auto shown = f.boxes.shown();
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[0].title, QStringLiteral("系统异常"));
        QCOMPARE(shown[0].text, QStringLiteral("no time, not shown"));
        QCOMPARE(shown[1].text, QStringLiteral("second"));
        // The service time is the first one read; only the Yes sets the clock.
        QCOMPARE(f.clock.setCalls(), (QList<QDateTime>{QDateTime(QDate(2019, 3, 1), QTime(8, 5, 9))}));
    }

    void aMessageWithoutATimeIsNeverShown()
    {
        // No box answer is scripted because none may open. The name alone makes the reply count as
        // answered.
        Fixture f("{\"data\":[{\"name\":\"a\",\"msg\":\"hello\"}]}", "");
        QVERIFY(f.run());
        QVERIFY(f.boxes.shown().isEmpty());
    }

    void unreadableServiceTimeIsIgnored()
    {
        // The text "soon" is enough to let the message appear, although no date can be read from
        // it. The Yes then leads to one clock call with an invalid QDateTime, and the host name is
        // still taken.
        Fixture f("{\"data\":[{\"name\":\"a\",\"now_time\":\"soon\",\"msg\":\"m\"}]}", "");
        f.boxes.expect(Buttons::YesNo, Answer::Yes);
        QVERIFY(f.run());
        QCOMPARE(f.clock.setCalls().size(), 1);
        QVERIFY(!f.clock.setCalls()[0].isValid());
        QCOMPARE(f.state.ServiceHostNames, QStringList{"a"});
    }

    void questionMarksAndAByteOrderMarkAreCleanedOut()
    {
        // The BOM and the emoji become "?" on the way through GBK; every "?" is then removed.
        Fixture f(
            "\xEF\xBB\xBF{\"data\":[{\"name\":\"h?o\xF0\x9F\x98\x80st\",\"software\":\"\xE6\x96\xB0?\"}]}",
            "");
        QVERIFY(f.run());
        // The question mark that the service really sent is lost along with the one that stands
        // for the emoji.
        QCOMPARE(f.state.ServiceHostNames, QStringList{"host"});
        // This character exists in GBK, so it survives the round trip and only the "?" after it
        // goes.
        QCOMPARE(f.state.SoftwareName, QStringLiteral("新"));
    }

    // What a handshake learnt meets a program record that may already hold service fields: a
    // known fetch address stays, names are appended and counted, the software name is replaced;
    // the primary's shoper only fills an empty one, the fallback's always replaces it; an
    // unanswered handshake changes nothing.
    void learntValuesMeetTheProgramRecord_data()
    {
        using By = service::HandshakeResult::AnsweredBy;
        // The enum travels as an int, which needs no metatype declaration, and is cast back in the
        // test.
        QTest::addColumn<int>("answeredBy");
        QTest::addColumn<QString>("knownFetch");
        QTest::addColumn<QString>("knownShoper");
        QTest::addColumn<QString>("learntShoper");
        QTest::addColumn<QString>("fetch");
        QTest::addColumn<QString>("shoper");
        QTest::addColumn<QStringList>("hostNames");

        // h0 is in the record beforehand, h1 and h2 are learnt; the order shows that names are
        // appended.
        const QStringList all{"h0", "h1", "h2"};
        QTest::newRow("primary, empty record") << int(By::Primary) << ""
                                               << ""
                                               << "s"
                                               << "http://new/x"
                                               << "s" << all;
        QTest::newRow("primary, record filled") << int(By::Primary) << "http://old/x"
                                                << "old"
                                                << "s"
                                                << "http://old/x"
                                                << "old" << all;
        QTest::newRow("fallback, record filled") << int(By::Fallback) << "http://old/x"
                                                 << "old"
                                                 << "s"
                                                 << "http://old/x"
                                                 << "s" << all;
        // The counterpart to the primary rows: here "old" is wiped by an empty value.
        QTest::newRow("fallback with an empty shoper") << int(By::Fallback) << ""
                                                       << "old"
                                                       << ""
                                                       << "http://new/x"
                                                       << "" << all;
        // The result still carries a fetch address, names and a shoper, so this row passes only if
        // answeredBy decides, not whether the fields are empty.
        QTest::newRow("not answered") << int(By::None) << "http://old/x"
                                      << "old"
                                      << "s"
                                      << "http://old/x"
                                      << "old" << QStringList{"h0"};
    }
    void learntValuesMeetTheProgramRecord()
    {
        QFETCH(int, answeredBy);
        QFETCH(QString, knownFetch);
        QFETCH(QString, knownShoper);
        QFETCH(QString, learntShoper);
        QFETCH(QString, fetch);
        QFETCH(QString, shoper);
        QFETCH(QStringList, hostNames);

        ProgramState state;
        state.FetchUrlTemplate = knownFetch;
        state.ShoperValue = knownShoper;
        state.ServiceHostNames = {QStringLiteral("h0")};
        // Kept in step with the one name above. It must end at 3 after an answer and stay at 1
        // without one.
        state.ServiceHostCount = 1;
        state.SoftwareName = QStringLiteral("old name");
        service::HandshakeResult result;
        result.answeredBy = service::HandshakeResult::AnsweredBy(answeredBy);
        result.fetchUrlTemplate = QStringLiteral("http://new/x");
        result.hostNames = {QStringLiteral("h1"), QStringLiteral("h2")};
        result.softwareName = QString(); // the last element had no software
        result.shoperValue = learntShoper;
        service::ApplyHandshakeResult(result, state);
        QCOMPARE(state.FetchUrlTemplate, fetch);
        QCOMPARE(state.ShoperValue, shoper);
        QCOMPARE(state.ServiceHostNames, hostNames);
        QCOMPARE(state.ServiceHostCount, int(hostNames.size()));
        QCOMPARE(state.SoftwareName, result.answered() ? QString() : QStringLiteral("old name"));
    }

    void parseServiceDateTime_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");
        QTest::newRow("no leading zeros") << "2019-3-1 8:5:9" << QDateTime(QDate(2019, 3, 1), QTime(8, 5, 9));
        QTest::newRow("leading zeros")
            << "2019-03-01 08:05:09" << QDateTime(QDate(2019, 3, 1), QTime(8, 5, 9));
        QTest::newRow("slashes, no seconds") << "2019/3/1 8:05" << QDateTime(QDate(2019, 3, 1), QTime(8, 5));
        // A missing time means midnight, whereas a missing date makes the whole text invalid.
        QTest::newRow("date only") << "2019-3-1" << QDateTime(QDate(2019, 3, 1), QTime(0, 0));
        // The fraction is dropped: .250 leaves no milliseconds in the expected time.
        QTest::newRow("T and fraction")
            << "2019-03-01T08:05:09.250" << QDateTime(QDate(2019, 3, 1), QTime(8, 5, 9));
        // PM adds twelve hours, so 8:05:09 becomes 20:05:09.
        QTest::newRow("chinese date, PM")
            << QString::fromUtf8("2019年3月1日 8:05:09 PM") << QDateTime(QDate(2019, 3, 1), QTime(20, 5, 9));
        // The year comes first even with two digits: 19 is read as 2019, not as a day.
        QTest::newRow("dots, two-digit year") << "19.3.1 8:05" << QDateTime(QDate(2019, 3, 1), QTime(8, 5));
        // A time without a date must never set the clock to some day long ago.
        QTest::newRow("time alone") << "8:05:09" << QDateTime();
        // An impossible day gives an invalid result instead of rolling over into March.
        QTest::newRow("no such day") << "2019-2-30 1:1:1" << QDateTime();
        QTest::newRow("no such hour") << "2019-2-3 25:1:1" << QDateTime();
        QTest::newRow("words") << "tomorrow" << QDateTime();
        QTest::newRow("empty") << "" << QDateTime();
    }
    void parseServiceDateTime()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        QCOMPARE(service::ParseServiceDateTime(text), expected);
    }
};

// No GUI application is needed, since boxes and clock are fakes and captions go to a callback.
QTEST_GUILESS_MAIN(ServiceHandshakeTest)
#include "test_servicehandshake.moc"
