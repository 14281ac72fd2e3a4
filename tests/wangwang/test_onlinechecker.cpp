#include "core/ProgramState.h"
#include "support/LoopbackServer.h"
#include "support/StatusRequests.h"
#include "lists/ReportListModel.h"
#include "wangwang/OnlineStatusChecker.h"
#include "wangwang/OnlineStatusRules.h"

#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using namespace pelvanto;
using namespace pelvanto::wangwang;
using pelvanto::test::LoopbackServer;
using pelvanto::lists::ReportListModel;

namespace {

// The online-status endpoint of the tests. A nickname "L<n>" is answered with n body bytes,
// "L<n>D<ms>" after a delay of ms. It counts the requests being answered at the same time.
class StatusEndpoint
{
public:
    // Requests are answered in parallel, so the handler touches shared data just through the two
    // atomic counters.
    StatusEndpoint()
        : m_server([this](const LoopbackServer::Request& request) {
              const int now = ++m_inFlight;
              // Raises the peak to this request's count unless it is already as high. A failed
              // exchange reloads peak, so the loop ends once this value is stored or another
              // thread has stored one at least as large.
              int peak = m_peak.load();
              while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
              }
              const QByteArray nick = test::RequestedNickname(request.target);
              int length = 0;
              int delay = 0;
              if (nick.startsWith('L')) {
                  const qsizetype d = nick.indexOf('D');
                  // "L700D200" has its D at index 4, so three characters from index 1 give 700
                  // bytes and the rest gives 200 ms. Without a D, as in "L599", a length of -1
                  // takes everything after the L. A nickname without the L gets an empty body at
                  // once.
                  length = nick.mid(1, d < 0 ? -1 : d - 1).toInt();
                  delay = d < 0 ? 0 : nick.mid(d + 1).toInt();
              }
              if (delay > 0)
                  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
              // Counted down before the reply leaves. Otherwise the client could receive this
              // answer and send its next request while this one still counted, and the peak would
              // pass the limit by mistake.
              --m_inFlight;
              LoopbackServer::Reply reply;
              reply.body = QByteArray(length, 'x');
              return reply;
          })
    {
    }

    // The "abcd" in the template is where the checker puts the nickname. For "L700" the request
    // reads "v=2&uid=%4C%37%30%30&site=cntaobao" and so on.
    QString statusUrl() const
    {
        return QString::fromLatin1(m_server.url("/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8"));
    }
    int peak() const { return m_peak.load(); }
    LoopbackServer& server() { return m_server; }

private:
    std::atomic<int> m_inFlight{0};
    std::atomic<int> m_peak{0};
    // Declared last, so the counters exist before the server can call the handler, and the server
    // is destroyed before they are.
    LoopbackServer m_server;
};

// The selection models point at the list models, so they are declared after them and destroyed
// first.
struct Lists
{
    ReportListModel shop{ReportListModel::ShopListColumns()};
    ReportListModel records{ReportListModel::RecordsListColumns()};
    QItemSelectionModel shopSelection{&shop};
    QItemSelectionModel recordsSelection{&records};
};

// Both lists keep the nickname in the same column.
static_assert(lists::ShopColumn::Account == lists::RecordsColumn::Account);

// Writes through the shop list's column number for either list, which holds because of the
// assertion above. An empty nickname still makes a row.
void AddRows(ReportListModel& list, const QStringList& nicknames)
{
    for (const QString& nick : nicknames)
        list.setCell(list.addRow(), lists::ShopColumn::Account, nick);
}

QStringList Repeat(const QString& nick, int count)
{
    return QStringList(count, nick);
}

// The total limit is shorter than the connect limit, so a request to a silent server ends after
// 1.5 seconds at the latest. Delays scripted in the tests have to stay below that if an answer is
// expected.
OnlineRequestConfig ShortTimeouts()
{
    OnlineRequestConfig config;
    config.connectTimeoutMs = 2000;
    config.totalTimeoutMs = 1500;
    return config;
}

} // namespace

class OnlineCheckerTest : public QObject
{
    Q_OBJECT

private:
    // Binds both lists, so one checker can serve either. It keeps working with the state and the
    // models it is given, so callers declare those first and let the checker go before them.
    std::unique_ptr<OnlineStatusChecker> makeChecker(ProgramState& state, Lists& lists, const QString& url,
                                                     OnlineRequestConfig config = ShortTimeouts())
    {
        state.OnlineStatusUrl = url;
        auto checker = std::make_unique<OnlineStatusChecker>(state, config);
        checker->bindList(CheckedList::ShopList, &lists.shop);
        checker->bindList(CheckedList::RecordsList, &lists.records);
        return checker;
    }

private slots:
    void verdictByBodyLength_data()
    {
        // The rows sit on both sides of each limit: 600 to 2000 bytes read "离线", 2001 to 5000 read
        // "在线", and anything shorter or longer reads "未知".
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("image");
        QTest::newRow("empty body") << "L0"
                                    << "未知" << 7;
        QTest::newRow("599") << "L599"
                             << "未知" << 7;
        QTest::newRow("600") << "L600"
                             << "离线" << 0;
        QTest::newRow("2000") << "L2000"
                              << "离线" << 0;
        QTest::newRow("2001") << "L2001"
                              << "在线" << 1;
        QTest::newRow("5000") << "L5000"
                              << "在线" << 1;
        QTest::newRow("5001") << "L5001"
                              << "未知" << 7;
        QTest::newRow("10 MB") << "L10485760"
                               << "未知" << 7;
    }

    // Both lists, each with its own online column; "未知" leaves the image index as it was.
    void verdictByBodyLength()
    {
        QFETCH(QString, nick);
        QFETCH(QString, text);
        QFETCH(int, image);
        StatusEndpoint endpoint;
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(state, lists, endpoint.statusUrl());
        for (auto [list, model, column] :
             {std::tuple{CheckedList::ShopList, &lists.shop, int(lists::ShopColumn::Online)},
              std::tuple{CheckedList::RecordsList, &lists.records, int(lists::RecordsColumn::Online)}}) {
            AddRows(*model, {nick});
            // 7 is neither of the indexes a verdict sets (0 and 1), so finding it afterwards
            // proves that the image was left alone.
            model->setCellImage(0, column, 7);
            checker->StartOnlineCheck(list);
            QTRY_VERIFY_WITH_TIMEOUT(!checker->isRunning(), 10000);
            QCOMPARE(model->cell(0, column), text);
            QCOMPARE(model->cellImage(0, column), image);
        }
    }

    // The image index goes with the text: before it for "离线", after it for "在线".
    void imageOrderAroundText()
    {
        StatusEndpoint endpoint;
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(state, lists, endpoint.statusUrl());
        AddRows(lists.shop, {QStringLiteral("L700"), QStringLiteral("L3000")});
        QStringList seen;
        connect(&lists.shop, &QAbstractItemModel::dataChanged, this,
                [&](const QModelIndex& index, const QModelIndex&, const QList<int>& roles) {
                    if (index.column() != lists::ShopColumn::Online)
                        return;
                    // Text and image changes arrive as separate signals, told apart by their
                    // roles. Row 0 being marked offline is logged as "0:image" and then "0:text".
                    // Changes in other columns were filtered out above.
                    seen.append(QStringLiteral("%1:%2")
                                    .arg(index.row())
                                    .arg(roles.contains(ReportListModel::ImageRole)
                                             ? QStringLiteral("image")
                                             : QStringLiteral("text")));
                });
        checker->StartOnlineCheck(CheckedList::ShopList);
        QTRY_VERIFY_WITH_TIMEOUT(!checker->isRunning(), 10000);
        QVERIFY2(seen.indexOf(QStringLiteral("0:image")) < seen.indexOf(QStringLiteral("0:text")),
                 qPrintable(seen.join(' ')));
        QVERIFY2(seen.indexOf(QStringLiteral("1:text")) < seen.indexOf(QStringLiteral("1:image")),
                 qPrintable(seen.join(' ')));
    }

    // Every byte of the nickname's UTF-8 form is escaped, letters too, with one-digit escapes
    // for small bytes; the query keeps the template's order; HTTP/1.0 with the fixed agent.
    void requestCarriesEscapedNickname()
    {
        StatusEndpoint endpoint;
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(state, lists, endpoint.statusUrl());
        AddRows(lists.shop, {QStringLiteral("a1"), QStringLiteral("旺a"), QStringLiteral("x\ny"), QString(),
                             QStringLiteral("😀"), QStringLiteral("a b&c")});
        checker->StartOnlineCheck(CheckedList::ShopList);
        QTRY_VERIFY_WITH_TIMEOUT(!checker->isRunning(), 10000);

        QByteArrayList targets;
        for (const LoopbackServer::Request& request : endpoint.server().requests()) {
            targets.append(request.target);
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.version, QByteArray("HTTP/1.0"));
            QCOMPARE(request.header("User-Agent"), QByteArray(OnlineCheckUserAgent));
            QCOMPARE(request.header("Accept"), QByteArray("*/*"));
            QVERIFY(request.body.isEmpty());
        }
        // Requests overlap and may arrive in any order, so both sides are sorted before they are
        // compared.
        std::sort(targets.begin(), targets.end());
        QByteArrayList expected;
        // The line break is byte 0x0A and becomes "%A", not "%0A". The emoji takes two UTF-16
        // units, and each turns into a question mark, giving "%3F%3F". The empty nickname is still
        // asked about, with nothing after "uid=".
        for (const QByteArray& uid :
             {QByteArray("%61%31"), QByteArray("%E6%97%BA%61"), QByteArray("%78%A%79"), QByteArray(),
              QByteArray("%3F%3F"), QByteArray("%61%20%62%26%63")})
            expected.append("/realonline.aw?v=2&uid=" + uid + "&site=cntaobao&s=1&charset=utf-8");
        std::sort(expected.begin(), expected.end());
        QCOMPARE(targets, expected);
    }

    void inFlightLimits_data()
    {
        QTest::addColumn<int>("list");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("limit");
        // Both row counts are more than twice the limit (25 against 20, 70 against 60), so some
        // rows are still waiting after the first hand-out.
        QTest::newRow("shop list") << int(CheckedList::ShopList) << 25 << 10;
        QTest::newRow("records list") << int(CheckedList::RecordsList) << 70 << 30;
    }

    // The limit is reached and never passed; every row is answered; the selection moved down to
    // the last row; BusyFlag() and the run counters are set during the run and reset after it.
    void inFlightLimits()
    {
        QFETCH(int, list);
        QFETCH(int, rows);
        QFETCH(int, limit);
        StatusEndpoint endpoint;
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(state, lists, endpoint.statusUrl());
        const auto which = CheckedList(list);
        ReportListModel& model = which == CheckedList::ShopList ? lists.shop : lists.records;
        QItemSelectionModel& selection =
            which == CheckedList::ShopList ? lists.shopSelection : lists.recordsSelection;
        const int column = SpecOf(which).onlineColumn;
        // The 150 ms delay keeps requests open long enough to overlap, so the limit is really
        // reached.
        AddRows(model, Repeat(QStringLiteral("L2500D150"), rows));
        lists::SelectRow(&selection, 3);
        // Created after row 3 was selected, so the spies record just what the check itself does to
        // the selection.
        QSignalSpy selectionChanges(&selection, &QItemSelectionModel::selectionChanged);
        QSignalSpy currentChanges(&selection, &QItemSelectionModel::currentChanged);

        QSignalSpy progress(checker.get(), &OnlineStatusChecker::progressChanged);
        QCOMPARE(checker->StartOnlineCheck(which), OnlineStatusChecker::StartResult::Started);
        QCOMPARE(state.BusyFlag(), 1);
        QCOMPARE(state.OnlineCheckMaxThreads, limit);
        // Up to twice the limit are handed out (the surplus waits at the worker, ready to go).
        const int handedOut = std::min(rows, 2 * limit);
        // Read straight after the start, before the event loop runs again, so no answer can have
        // changed the counters yet: 20 of 25 rows, or 60 of 70.
        QCOMPARE(state.OnlineCheckRunning, handedOut);
        QCOMPARE(state.OnlineCheckNextRow, handedOut);
        QCOMPARE(lists::SelectedRow(&selection), 3);
        QTRY_VERIFY_WITH_TIMEOUT(!checker->isRunning(), 20000);

        // Equality tests both directions: a lower peak would mean that slots were left unused, a
        // higher one that the limit was passed.
        QCOMPARE(endpoint.peak(), limit);
        QCOMPARE(endpoint.server().requestCount(), rows);
        for (int row = 0; row < rows; ++row)
            QCOMPARE(model.cell(row, column), QStringLiteral("在线"));
        // The check works through the rows without touching the user's selection: row 3 stays
        // selected and current, and neither signal was sent.
        QCOMPARE(lists::SelectedRow(&selection), 3);
        QCOMPARE(selection.currentIndex().row(), 3);
        QCOMPARE(selectionChanges.size(), 0);
        QCOMPARE(currentChanges.size(), 0);
        QCOMPARE(state.BusyFlag(), 0);
        QCOMPARE(state.OnlineCheckRunning, 0);
        QCOMPARE(state.OnlineCheckNextRow, 0);
        // Progress counts up to all rows.
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(2).toInt(), rows);
        // The last report may lag behind by as many rows as can be in flight, so 15 of 25 or 40 of
        // 70 is enough here.
        QVERIFY(progress.last().at(1).toInt() >= rows - limit);
    }

    void rowsAddedDuringRunAreChecked()
    {
        StatusEndpoint endpoint;
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(state, lists, endpoint.statusUrl());
        // Twelve rows are fewer than the 20 that may be handed out, so the whole list is given
        // away at the start. Rows added later are found only if the checker looks at the list's
        // length again.
        AddRows(lists.shop, Repeat(QStringLiteral("L700D100"), 12));
        checker->StartOnlineCheck(CheckedList::ShopList);
        QTRY_VERIFY(endpoint.server().requestCount() >= 5);
        AddRows(lists.shop, Repeat(QStringLiteral("L3000"), 5));
        QTRY_VERIFY_WITH_TIMEOUT(!checker->isRunning(), 10000);
        QCOMPARE(endpoint.server().requestCount(), 17);
        for (int row = 12; row < 17; ++row)
            QCOMPARE(lists.shop.cell(row, lists::ShopColumn::Online), QStringLiteral("在线"));
    }

    void emptyListEndsAtOnce()
    {
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(state, lists, QStringLiteral("http://127.0.0.1:9/realonline.aw?v=2abcd"));
        QSignalSpy started(checker.get(), &OnlineStatusChecker::runStarted);
        QSignalSpy finished(checker.get(), &OnlineStatusChecker::runFinished);
        checker->StartOnlineCheck(CheckedList::RecordsList);
        // No waiting here: with no rows to ask about, both signals have been sent by the time
        // StartOnlineCheck() returns.
        QCOMPARE(started.size(), 1);
        QCOMPARE(finished.size(), 1);
        QVERIFY(!checker->isRunning());
        QCOMPARE(state.BusyFlag(), 0);

        // The end of a check leaves a lookup chain that still runs busy.
        state.LookupChainActive = true;
        // BusyFlag() is shared with the lookup chain, so a finished check may not simply report
        // idle: it stays 1 as long as the chain is active.
        checker->StartOnlineCheck(CheckedList::ShopList);
        QCOMPARE(finished.size(), 2);
        QCOMPARE(state.BusyFlag(), 1);
    }

    // A request for the other list waits for the running one; it starts as soon as that ends.
    void otherListIsQueued()
    {
        StatusEndpoint endpoint;
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(state, lists, endpoint.statusUrl());
        AddRows(lists.shop, Repeat(QStringLiteral("L700D200"), 3));
        AddRows(lists.records, Repeat(QStringLiteral("L3000"), 4));
        QStringList events;
        int requestsBeforeRecords = -1;
        connect(checker.get(), &OnlineStatusChecker::runStarted, this, [&](CheckedList list) {
            events.append(QStringLiteral("start %1").arg(int(list)));
            if (list == CheckedList::RecordsList)
                requestsBeforeRecords = endpoint.server().requestCount();
        });
        connect(checker.get(), &OnlineStatusChecker::runFinished, this, [&](CheckedList list) {
            events.append(QStringLiteral("end %1").arg(int(list)));
            QCOMPARE(state.BusyFlag(), 0);
        });
        QCOMPARE(checker->StartOnlineCheck(CheckedList::ShopList), OnlineStatusChecker::StartResult::Started);
        QCOMPARE(checker->StartOnlineCheck(CheckedList::RecordsList),
                 OnlineStatusChecker::StartResult::Queued);
        QCOMPARE(checker->runningList(), CheckedList::ShopList);
        QTRY_VERIFY_WITH_TIMEOUT(events.size() == 4, 10000);
        QCOMPARE(events, (QStringList{"start 0", "end 0", "start 1", "end 1"}));
        // No request of the records list went out before the shop list's check had ended.
        QCOMPARE(requestsBeforeRecords, 3);
        QStringList asked;
        for (const LoopbackServer::Request& request : endpoint.server().requests())
            asked.append(QString::fromLatin1(test::RequestedNickname(request.target)));
        QCOMPARE(asked, Repeat(QStringLiteral("L700D200"), 3) + Repeat(QStringLiteral("L3000"), 4));
        for (int row = 0; row < 4; ++row)
            QCOMPARE(lists.records.cell(row, lists::RecordsColumn::Online), QStringLiteral("在线"));
    }

    // A new records page shown during its check restarts the check on the new rows; answers
    // for the rows that left are dropped, not written into the rows that took their places.
    void sameListRestartsOnNewRows()
    {
        StatusEndpoint endpoint;
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(state, lists, endpoint.statusUrl());
        // Answers slow enough that no place frees before the count is read, also in an
        // instrumented (sanitizer) build, and well inside the checker's 1500 ms time limit.
        AddRows(lists.records, Repeat(QStringLiteral("L700D1000"), 40));
        QSignalSpy finished(checker.get(), &OnlineStatusChecker::runFinished);
        checker->StartOnlineCheck(CheckedList::RecordsList);
        // Every place is taken; the endpoint's peak below shows none was added meanwhile or
        // by the restart.
        QTRY_COMPARE(endpoint.server().requestCount(), 30);
        lists.records.clear();
        AddRows(lists.records, Repeat(QStringLiteral("L3000D50"), 35));
        QCOMPARE(checker->StartOnlineCheck(CheckedList::RecordsList),
                 OnlineStatusChecker::StartResult::Restarted);
        QTRY_VERIFY_WITH_TIMEOUT(!checker->isRunning(), 10000);
        QCOMPARE(finished.size(), 1);
        QVERIFY(endpoint.peak() <= 30);
        for (int row = 0; row < 35; ++row)
            QCOMPARE(lists.records.cell(row, lists::RecordsColumn::Online), QStringLiteral("在线"));
    }

    // Rows removed while their neighbours' requests are in flight: each answer lands on its row.
    void answersFollowTheirRows()
    {
        StatusEndpoint endpoint;
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(state, lists, endpoint.statusUrl());
        AddRows(lists.shop, {QStringLiteral("L700D200"), QStringLiteral("L3000D200"),
                             QStringLiteral("L100D200"), QStringLiteral("L3000D200")});
        checker->StartOnlineCheck(CheckedList::ShopList);
        // Wait until all four requests are at the server, so that the removal happens while each
        // answer is still outstanding.
        QTRY_COMPARE(endpoint.server().requestCount(), 4);
        lists.shop.removeRow(0);
        QTRY_VERIFY_WITH_TIMEOUT(!checker->isRunning(), 10000);
        QCOMPARE(lists.shop.rows(), 3);
        // The rows that were 1, 2 and 3 are now 0, 1 and 2, and their bodies of 3000, 100 and 3000
        // bytes read "在线", "未知", "在线". An answer written by its old row number would put "在线" into
        // row 1.
        QCOMPARE(lists.shop.cell(0, lists::ShopColumn::Online), QStringLiteral("在线"));
        QCOMPARE(lists.shop.cell(1, lists::ShopColumn::Online), QStringLiteral("未知"));
        QCOMPARE(lists.shop.cell(2, lists::ShopColumn::Online), QStringLiteral("在线"));
    }

    // Rows removed above the next row to hand out (a user removing rows near the top while the
    // check works further down): every row that stays is still checked, none is skipped.
    void removalAboveSkipsNoRow()
    {
        StatusEndpoint endpoint;
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(state, lists, endpoint.statusUrl());
        AddRows(lists.shop, Repeat(QStringLiteral("L3000D300"), 40));
        checker->StartOnlineCheck(CheckedList::ShopList);
        // Twice the limit of 10 is handed out at once, so row 20 is next.
        QCOMPARE(state.OnlineCheckNextRow, 20);
        lists.shop.removeRows(2, 5);
        // The five removed rows lay above row 20, so the next row moves up by five to 15. Left at
        // 20, the check would skip the five rows that slid into 15 to 19.
        QCOMPARE(state.OnlineCheckNextRow, 15);
        // Row 30 lies below the next row to hand out, so its removal must not move the position.
        lists.shop.removeRow(30);
        QCOMPARE(state.OnlineCheckNextRow, 15);
        QTRY_VERIFY_WITH_TIMEOUT(!checker->isRunning(), 20000);
        QCOMPARE(lists.shop.rows(), 34);
        for (int row = 0; row < lists.shop.rows(); ++row)
            QCOMPARE(lists.shop.cell(row, lists::ShopColumn::Online), QStringLiteral("在线"));
    }

    // Refused connections, a server that never answers, and a reply that is cut off all read
    // "未知"; a redirect is followed; only the body's length counts, whatever the status.
    void endpointsInTheWild_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("refused") << "refused"
                                 << "未知";
        QTest::newRow("hangs") << "hang"
                               << "未知";
        QTest::newRow("closes without answer") << "close"
                                               << "未知";
        QTest::newRow("body shorter than announced") << "short"
                                                     << "未知";
        QTest::newRow("redirect") << "redirect"
                                  << "离线";
        QTest::newRow("not found with long body") << "404"
                                                  << "在线";
        QTest::newRow("10 MB") << "huge"
                               << "未知";
        QTest::newRow("headers then silence") << "stall"
                                              << "未知";
        // 800 bytes would read "离线", but they would arrive only after the time limit.
        QTest::newRow("body dribbled past the limit") << "dribble"
                                                      << "未知";
    }

    void endpointsInTheWild()
    {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        auto server = std::make_unique<LoopbackServer>([kind](const LoopbackServer::Request& request) {
            LoopbackServer::Reply reply;
            if (kind == "hang") {
                reply.delayMs = 60000;
            } else if (kind == "close") {
                reply.closeWithoutAnswer = true;
            } else if (kind == "short") {
                reply.raw = "HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n" + QByteArray(1000, 'x');
            } else if (kind == "redirect") {
                if (request.target.startsWith("/realonline.aw")) {
                    reply.status = 302;
                    reply.headerLines = {"Location: /moved"};
                } else {
                    reply.body = QByteArray(800, 'x');
                }
            } else if (kind == "404") {
                reply.status = 404;
                reply.body = QByteArray(3000, 'x');
            } else if (kind == "huge") {
                reply.body = QByteArray(10 * 1024 * 1024, 'x');
            } else if (kind == "stall") {
                reply.body = QByteArray(3000, 'x');
                reply.bodyChunkBytes = 1000;
                reply.bodyChunkDelayMs = 60000;
            } else if (kind == "dribble") {
                reply.body = QByteArray(800, 'x');
                reply.bodyChunkBytes = 10;
                reply.bodyChunkDelayMs = 100;
            }
            return reply;
        });
        const QString url =
            QString::fromLatin1(server->url("/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8"));
        if (kind == "refused")
            server.reset(); // nothing listens on the port any more
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(state, lists, url);
        AddRows(lists.records, Repeat(QStringLiteral("n"), 3));
        for (int row = 0; row < 3; ++row)
            lists.records.setCell(row, lists::RecordsColumn::Online, QStringLiteral("在线"));
        // The hanging and stalling servers would hold a request for a minute; the check ends
        // long before, on the request time limit (1.5 s here).
        checker->StartOnlineCheck(CheckedList::RecordsList);
        QTRY_VERIFY_WITH_TIMEOUT(!checker->isRunning(), 20000);
        for (int row = 0; row < 3; ++row)
            QCOMPARE(lists.records.cell(row, lists::RecordsColumn::Online), text);
    }

    // An endpoint that never finishes an answer: while the requests hang the window keeps
    // handling events and the rows keep what they showed; closing the program abandons the
    // requests at once. The answers are held back and the request limits are longer than the
    // test may run, so a close that waited for an answer or a limit would never return.
    void hangingEndpointNeitherFreezesNorHoldsUpClosing_data()
    {
        QTest::addColumn<bool>("headersFirst");
        QTest::newRow("accepts and never answers") << false;
        QTest::newRow("answers the headers, then stalls") << true;
    }
    void hangingEndpointNeitherFreezesNorHoldsUpClosing()
    {
        QFETCH(bool, headersFirst);
        LoopbackServer server([headersFirst](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            if (headersFirst) {
                reply.body = QByteArray(3000, 'x');
                reply.bodyChunkBytes = 1000;
                reply.bodyChunkDelayMs = 600000;
            } else {
                reply.held = true;
            }
            return reply;
        });
        OnlineRequestConfig config;
        config.connectTimeoutMs = 600000;
        config.totalTimeoutMs = 600000;
        ProgramState state;
        Lists lists;
        auto checker = makeChecker(
            state, lists,
            QString::fromLatin1(server.url("/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8")),
            config);
        AddRows(lists.records, Repeat(QStringLiteral("n"), 40));
        for (int row = 0; row < 40; ++row) {
            lists.records.setCell(row, lists::RecordsColumn::Online, QStringLiteral("在线"));
            lists.records.setCell(row, lists::RecordsColumn::Address, QStringLiteral("2019-2-27"));
        }
        checker->StartOnlineCheck(CheckedList::RecordsList);
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), 30, 10000);
        // The event loop turns again and again while every place is taken by a hanging request.
        int ticksWhileHanging = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (checker->isRunning() && server.requestCount() == 30)
                ++ticksWhileHanging;
        });
        ticker.start(10);
        QTRY_VERIFY_WITH_TIMEOUT(ticksWhileHanging >= 20, 20000);
        ticker.stop();
        QVERIFY(checker->isRunning());
        QCOMPARE(server.requestCount(), 30);
        QCOMPARE(state.BusyFlag(), 1);
        QCOMPARE(lists.records.rows(), 40);
        for (int row = 0; row < 40; ++row) {
            QCOMPARE(lists.records.cell(row, lists::RecordsColumn::Online), QStringLiteral("在线"));
            QCOMPARE(lists.records.cell(row, lists::RecordsColumn::Address), QStringLiteral("2019-2-27"));
        }

        checker.reset();
        QCoreApplication::processEvents();
        for (int row = 0; row < 40; ++row)
            QCOMPARE(lists.records.cell(row, lists::RecordsColumn::Online), QStringLiteral("在线"));
    }

    void clearOfflineRows_data()
    {
        QTest::addColumn<QStringList>("online");
        QTest::addColumn<QStringList>("keptNicks");
        QTest::newRow("example") << QStringList{"离线", "在线", "离线", "未知"} << QStringList{"n1", "n3"};
        QTest::newRow("never checked rows stay") << QStringList{"", "离线", ""} << QStringList{"n0", "n2"};
        QTest::newRow("all offline") << QStringList{"离线", "离线", "离线"} << QStringList{};
        // Offline rows next to each other show that removing one does not make the pass step over
        // the one that takes its place: rows 0, 1, 3, 4 and 6 go.
        QTest::newRow("runs of offline rows")
            << QStringList{"离线", "离线", "在线", "离线", "离线", "在线", "离线"} << QStringList{"n2", "n5"};
        // Text that begins with "离线" is cleared, while the same word further on in the cell is not
        // enough.
        QTest::newRow("prefix counts") << QStringList{"离线了", "x离线"} << QStringList{"n1"};
        QTest::newRow("empty list") << QStringList{} << QStringList{};
    }

    void clearOfflineRows()
    {
        QFETCH(QStringList, online);
        QFETCH(QStringList, keptNicks);
        ReportListModel records(ReportListModel::RecordsListColumns());
        for (int row = 0; row < online.size(); ++row) {
            records.addRow();
            // The wrong number 99 in each row shows that the rows left over are numbered again
            // from 1, even when nothing was removed.
            records.setCell(row, lists::RecordsColumn::Number, QStringLiteral("99"));
            records.setCell(row, lists::RecordsColumn::Account, QStringLiteral("n%1").arg(row));
            records.setCell(row, lists::RecordsColumn::Online, online.at(row));
        }
        ClearOfflineRows(records);
        QCOMPARE(records.rows(), keptNicks.size());
        for (int row = 0; row < records.rows(); ++row) {
            QCOMPARE(records.cell(row, lists::RecordsColumn::Account), keptNicks.at(row));
            QCOMPARE(records.cell(row, lists::RecordsColumn::Number), QString::number(row + 1));
        }
    }
};

// The models and selection models need no windows, so a plain core application with an event loop
// is enough.
QTEST_GUILESS_MAIN(OnlineCheckerTest)
#include "test_onlinechecker.moc"
