/*
 * Checks JsonDocument through its three calls: Parse loads a text, Count gives the size of an
 * array or object at a path, and ReadText gives the value at a path as text. Paths join member
 * names with dots and put zero-based indexes in brackets, as in data[0].obj.k. Lookups report no
 * errors: a missing value, a malformed path or a failed parse gives 0 or an empty string. The
 * table-driven tests read one sample reply, while the others cover reuse of a document, duplicate
 * members, the callers' loop, and very large or deeply nested input.
 */
#include "service/JsonDocument.h"
#include "text/TextCodec.h"

#include <QTest>
#include <QThread>

using namespace pelvanto::service;
using namespace pelvanto::text;

namespace {

// One service reply holding every kind of value a record can carry.
const char* const kReply = R"({
  "data": [
    {
      "one": 1, "nothing": null, "yes": true, "no": false,
      "text": "店铺 a\u0022b\\c\/d\n",
      "stamp": 4102444800, "nines": 9999999999,
      "fifteen": 123456789012345, "sixteen": 1234567890123456, "negsixteen": -1234567890123456,
      "unsignedmax": 18446744073709551615,
      "half": 4.5, "neg": -7, "negreal": -0.25, "zero": 0, "thousand": 1e3, "tiny": 1.5e-7, "huge": 1e300,
      "third": 0.3333333333333333,
      "obj": {"k": 1}, "arr": [1, 2, 3], "emptyarr": [],
      "escapes": "\u4e2d\u00e9\ud83d\ude00\u301c",
      "cut": "a\u0000b",
      "dup": "first", "dup": "second",
      "中文": "名"
    }
  ],
  "count": 2,
  "nested": {"inner": [{"x": "deep"}, [10, 20]]}
})";

} // namespace

// Qt Test runs the private slots in the order declared here and calls a slot's _data partner first
// to fill its table. A new test must be declared as a private slot or it will not run.
class TestJson : public QObject
{
    Q_OBJECT

private slots:
    void newDocumentIsAnEmptyObject();
    void parseResult_data();
    void parseResult();
    void failedParseReplacesAnEarlierOne();
    void secondParseReplacesTheFirst();
    void readText_data();
    void readText();
    void count_data();
    void count();
    void emptyDataArray();
    void dataAsObject();
    void arrayRoot();
    void laterDuplicateMemberWins();
    void callersRecordLoop();
    void hugeReply();
    void deepNestingNeedsNoDeepStack();
};

// Lookups are allowed before any Parse and behave as they do on an object without members.
void TestJson::newDocumentIsAnEmptyObject()
{
    JsonDocument document;
    QCOMPARE(document.Count(QStringLiteral("data")), 0);
    QCOMPARE(document.ReadText(QStringLiteral("data")), QString());
    QCOMPARE(document.ReadText(QStringLiteral("data[0].shop_id")), QString());
}

void TestJson::parseResult_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");

    QTest::newRow("reply") << QStringLiteral(R"({"data":[{"a":"1"}]})") << true;
    QTest::newRow("surrounding white space") << QStringLiteral(" \r\n\t{\"data\":[]}\r\n ") << true;
    QTest::newRow("array root") << QStringLiteral("[1,2]") << true;
    QTest::newRow("scalar root") << QStringLiteral("\"text\"") << true;
    // A root of false is a successful parse: success depends on the text being valid, not on the
    // value being truthy.
    QTest::newRow("false root") << QStringLiteral("false") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("blanks only") << QStringLiteral("  \n") << false;
    // The one root that is valid JSON and still counts as failure, with or without blanks around
    // it.
    QTest::newRow("literal null") << QStringLiteral("null") << false;
    QTest::newRow("literal null with blanks") << QStringLiteral(" null ") << false;
    QTest::newRow("cut off in an array") << QStringLiteral(R"({"data":[{"a":1},)") << false;
    QTest::newRow("cut off in a string") << QStringLiteral("{\"data\":[{\"a\":\"ab") << false;
    QTest::newRow("cut off in an escape") << QStringLiteral("{\"a\":\"\\u4e") << false;
    // The whole text must be used up. Here and in the next row a complete value comes first, and
    // what follows it makes the parse fail.
    QTest::newRow("trailing garbage") << QStringLiteral(R"({"data":[]} x)") << false;
    QTest::newRow("two values") << QStringLiteral(R"({"data":[]}{})") << false;
    QTest::newRow("single quotes") << QStringLiteral("{'data':[]}") << false;
    QTest::newRow("trailing comma") << QStringLiteral(R"({"data":[1,]})") << false;
    QTest::newRow("bare word") << QStringLiteral("<html>error</html>") << false;
    QTest::newRow("question mark before reply") << QStringLiteral(R"(?{"data":[]})") << false;
    // The C++ escape puts a real tab inside the JSON string, where JSON requires control
    // characters to be escaped.
    QTest::newRow("control character in string") << QStringLiteral("{\"a\":\"x\ty\"}") << false;
    // The raw string keeps the backslash, so the parser itself sees a high surrogate escape with
    // no low half after it.
    QTest::newRow("unpaired surrogate escape") << QStringLiteral(R"({"a":"\ud800"})") << false;
}

void TestJson::parseResult()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);

    JsonDocument document;
    QCOMPARE(document.Parse(text), ok);
    if (!ok) {
        // Nothing read before the error may remain visible. The text cut off in an array has
        // already supplied a complete record with a = 1, yet data must count 0 and data[0].a must
        // be empty.
        QCOMPARE(document.Count(QStringLiteral("data")), 0);
        QCOMPARE(document.ReadText(QStringLiteral("data")), QString());
        QCOMPARE(document.ReadText(QStringLiteral("data[0].a")), QString());
        QCOMPARE(document.Count(QStringLiteral("[0]")), 0);
    }
}

void TestJson::failedParseReplacesAnEarlierOne()
{
    // The last two texts hold the same record as the good one, so a 1 read after the failure would
    // reveal either the old tree or a half-built new one. The last is complete up to its stray
    // closing bracket.
    const QStringList invalid = {QString(), QStringLiteral("null"), QStringLiteral(R"({"data":[{"a":"1"})"),
                                 QStringLiteral(R"({"data":[{"a":"1"}]}])")};
    for (const QString& text : invalid) {
        JsonDocument document;
        QVERIFY(document.Parse(QStringLiteral(R"({"data":[{"a":"1"}]})")));
        QCOMPARE(document.ReadText(QStringLiteral("data[0].a")), QStringLiteral("1"));

        QVERIFY(!document.Parse(text));
        QCOMPARE(document.Count(QStringLiteral("data")), 0);
        QCOMPARE(document.ReadText(QStringLiteral("data[0].a")), QString());

        // A failure does not spoil the document for later use. The value is now 2, so it cannot be
        // mistaken for the first parse.
        QVERIFY(document.Parse(QStringLiteral(R"({"data":[{"a":"2"}]})")));
        QCOMPARE(document.ReadText(QStringLiteral("data[0].a")), QStringLiteral("2"));
    }
}

void TestJson::secondParseReplacesTheFirst()
{
    JsonDocument document;
    QVERIFY(document.Parse(QStringLiteral(R"({"data":[{"a":"1"}],"b":"x"})")));
    QVERIFY(document.Parse(QStringLiteral(R"({"other":[1,2]})")));
    // The second text replaces the root instead of merging into it, so members found only in the
    // first are gone.
    QCOMPARE(document.Count(QStringLiteral("data")), 0);
    QCOMPARE(document.ReadText(QStringLiteral("b")), QString());
    QCOMPARE(document.Count(QStringLiteral("other")), 2);
}

void TestJson::readText_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text");

    QTest::newRow("integral") << QStringLiteral("data[0].one") << QStringLiteral("1");
    // QString() compares equal to any empty string, so these rows require empty text for null,
    // containers and missing values without telling them apart.
    QTest::newRow("null") << QStringLiteral("data[0].nothing") << QString();
    // Booleans read as numbers: true is -1, not 1, and false is 0. Code that compares the text
    // with "1" would miss a true.
    QTest::newRow("true") << QStringLiteral("data[0].yes") << QStringLiteral("-1");
    QTest::newRow("false") << QStringLiteral("data[0].no") << QStringLiteral("0");
    QTest::newRow("string with escapes")
        << QStringLiteral("data[0].text") << QStringLiteral("店铺 a\"b\\c/d\n");
    // 4102444800 is above the signed 32-bit maximum of 2147483647, and the 9999999999 below is
    // above the unsigned one of 4294967295 too. Both must come out in plain digits.
    QTest::newRow("ten digits beyond 32 bits")
        << QStringLiteral("data[0].stamp") << QStringLiteral("4102444800");
    QTest::newRow("ten nines") << QStringLiteral("data[0].nines") << QStringLiteral("9999999999");
    QTest::newRow("fifteen digits exact")
        << QStringLiteral("data[0].fifteen") << QStringLiteral("123456789012345");
    // Numbers keep at most 15 significant digits. 1234567890123456 has 16, so it is rounded to
    // 1.23456789012346 and written with an exponent, while the 15-digit value above stays exact. A
    // longer identifier sent as a number therefore cannot be read back digit for digit.
    QTest::newRow("sixteen digits rounded")
        << QStringLiteral("data[0].sixteen") << QStringLiteral("1.23456789012346e+15");
    QTest::newRow("negative sixteen digits")
        << QStringLiteral("data[0].negsixteen") << QStringLiteral("-1.23456789012346e+15");
    QTest::newRow("unsigned 64-bit maximum")
        << QStringLiteral("data[0].unsignedmax") << QStringLiteral("1.84467440737096e+19");
    QTest::newRow("real") << QStringLiteral("data[0].half") << QStringLiteral("4.5");
    QTest::newRow("negative integral") << QStringLiteral("data[0].neg") << QStringLiteral("-7");
    QTest::newRow("negative real") << QStringLiteral("data[0].negreal") << QStringLiteral("-0.25");
    QTest::newRow("zero") << QStringLiteral("data[0].zero") << QStringLiteral("0");
    // The text is built from the value, not copied from the reply, so 1e3 reads as 1000.
    QTest::newRow("exponent written integral")
        << QStringLiteral("data[0].thousand") << QStringLiteral("1000");
    // The reply has sixteen threes and the text has fifteen, the same limit applied to a fraction.
    QTest::newRow("fifteen significant digits")
        << QStringLiteral("data[0].third") << QStringLiteral("0.333333333333333");
    // The exponent has at least two digits, so 1.5e-7 gains a zero.
    QTest::newRow("very small") << QStringLiteral("data[0].tiny") << QStringLiteral("1.5e-07");
    QTest::newRow("very large") << QStringLiteral("data[0].huge") << QStringLiteral("1e+300");
    QTest::newRow("object") << QStringLiteral("data[0].obj") << QString();
    QTest::newRow("array") << QStringLiteral("data[0].arr") << QString();
    QTest::newRow("member of nested object") << QStringLiteral("data[0].obj.k") << QStringLiteral("1");
    QTest::newRow("element of nested array") << QStringLiteral("data[0].arr[2]") << QStringLiteral("3");
    // Text is limited to what GBK can hold. The first two characters survive; the emoji is a
    // surrogate pair and becomes two question marks, and U+301C becomes the third.
    QTest::newRow("escapes GBK cannot hold") << QStringLiteral("data[0].escapes") << QStringLiteral("中é???");
    // The string in the reply goes on with a b after the zero character, but the text stops before
    // it.
    QTest::newRow("text ends at an escaped zero") << QStringLiteral("data[0].cut") << QStringLiteral("a");
    QTest::newRow("later duplicate") << QStringLiteral("data[0].dup") << QStringLiteral("second");
    QTest::newRow("non-Latin member name") << QStringLiteral("data[0].中文") << QStringLiteral("名");
    QTest::newRow("root member") << QStringLiteral("count") << QStringLiteral("2");
    QTest::newRow("deeper path") << QStringLiteral("nested.inner[0].x") << QStringLiteral("deep");
    QTest::newRow("index after index") << QStringLiteral("nested.inner[1][1]") << QStringLiteral("20");
    QTest::newRow("missing member") << QStringLiteral("data[0].absent") << QString();
    QTest::newRow("second record missing") << QStringLiteral("data[1].one") << QString();
    // 4294967296 is 2 to the power 32. Cut down to 32 bits it would become index 0 and wrongly
    // find the first record; the next row does the same for an index too large for 64 bits.
    QTest::newRow("huge index") << QStringLiteral("data[4294967296].one") << QString();
    QTest::newRow("index beyond 64 bits") << QStringLiteral("data[99999999999999999999999].one") << QString();
    // Stepping into a scalar, or using a name on an array or an index on an object, ends the
    // lookup with empty text.
    QTest::newRow("through null") << QStringLiteral("data[0].nothing.x") << QString();
    QTest::newRow("through a string") << QStringLiteral("data[0].text.x") << QString();
    QTest::newRow("index into a string") << QStringLiteral("data[0].text[0]") << QString();
    QTest::newRow("through a number") << QStringLiteral("data[0].one.x") << QString();
    QTest::newRow("member of an array") << QStringLiteral("data.one") << QString();
    QTest::newRow("index into an object") << QStringLiteral("nested[0]") << QString();
    QTest::newRow("member names are case-sensitive") << QStringLiteral("data[0].ONE") << QString();
    // From here on the paths break the syntax. Several stay close to a valid path, so a lenient
    // reader would return a value where empty text is expected.
    QTest::newRow("malformed: empty") << QString() << QString();
    QTest::newRow("malformed: leading dot") << QStringLiteral(".count") << QString();
    QTest::newRow("malformed: trailing dot") << QStringLiteral("count.") << QString();
    QTest::newRow("malformed: double dot") << QStringLiteral("data[0]..one") << QString();
    QTest::newRow("malformed: no dot after index") << QStringLiteral("data[0]one") << QString();
    QTest::newRow("malformed: unclosed index") << QStringLiteral("data[0") << QString();
    QTest::newRow("malformed: empty index") << QStringLiteral("data[].one") << QString();
    QTest::newRow("malformed: negative index") << QStringLiteral("data[-1].one") << QString();
    // A general number parser could take +0, a blank before 0 or 0x0 as zero and return 1 from the
    // first record. Index syntax must refuse all three.
    QTest::newRow("malformed: signed index") << QStringLiteral("data[+0].one") << QString();
    QTest::newRow("malformed: blank in index") << QStringLiteral("data[ 0].one") << QString();
    QTest::newRow("malformed: hex index") << QStringLiteral("data[0x0].one") << QString();
    QTest::newRow("malformed: stray bracket") << QStringLiteral("data]") << QString();
}

void TestJson::readText()
{
    QFETCH(QString, path);
    QFETCH(QString, text);

    JsonDocument document;
    // The sample is a narrow UTF-8 literal, so it has to be decoded before parsing or its Chinese
    // names and values would not match.
    QVERIFY(document.Parse(QString::fromUtf8(kReply)));
    QCOMPARE(document.ReadText(path), text);
}

void TestJson::count_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("count");

    QTest::newRow("data") << QStringLiteral("data") << 1;
    // The record writes 27 members, but dup appears twice and counts once, which leaves 26. Adding
    // a member to the sample changes this number.
    QTest::newRow("members of a record") << QStringLiteral("data[0]") << 26;
    QTest::newRow("nested array") << QStringLiteral("data[0].arr") << 3;
    QTest::newRow("empty array") << QStringLiteral("data[0].emptyarr") << 0;
    QTest::newRow("nested object") << QStringLiteral("data[0].obj") << 1;
    QTest::newRow("root object") << QStringLiteral("nested") << 1;
    QTest::newRow("array in array") << QStringLiteral("nested.inner[1]") << 2;
    // Scalars have no size. A string counts 0 too, not its length, so 0 does not mean that the
    // value is missing.
    QTest::newRow("number") << QStringLiteral("count") << 0;
    QTest::newRow("string") << QStringLiteral("data[0].text") << 0;
    QTest::newRow("true") << QStringLiteral("data[0].yes") << 0;
    QTest::newRow("null") << QStringLiteral("data[0].nothing") << 0;
    QTest::newRow("missing") << QStringLiteral("absent") << 0;
    QTest::newRow("index past the end") << QStringLiteral("data[1]") << 0;
    QTest::newRow("malformed") << QStringLiteral("data[") << 0;
    QTest::newRow("empty path") << QString() << 0;
}

void TestJson::count()
{
    QFETCH(QString, path);
    QFETCH(int, count);

    JsonDocument document;
    QVERIFY(document.Parse(QString::fromUtf8(kReply)));
    QCOMPARE(document.Count(path), count);
}

void TestJson::emptyDataArray()
{
    JsonDocument document;
    QVERIFY(document.Parse(QStringLiteral(R"({"data":[]})")));
    QCOMPARE(document.Count(QStringLiteral("data")), 0);
    // With no records even index 0 is past the end, and reading it is still allowed.
    QCOMPARE(document.ReadText(QStringLiteral("data[0].shop_id")), QString());
}

void TestJson::dataAsObject()
{
    JsonDocument document;
    QVERIFY(document.Parse(QStringLiteral(R"({"data":{"msg":"x","code":1}})")));
    // Count includes object members, so data counts 2 here although it holds no records. A caller
    // that loops over that count reads empty texts, as the next line shows.
    QCOMPARE(document.Count(QStringLiteral("data")), 2);
    QCOMPARE(document.ReadText(QStringLiteral("data[0].msg")), QString());
    QCOMPARE(document.ReadText(QStringLiteral("data.msg")), QStringLiteral("x"));
}

void TestJson::arrayRoot()
{
    JsonDocument document;
    QVERIFY(document.Parse(QStringLiteral(R"([{"x":"a"},{"x":"b","n":3}])")));
    QCOMPARE(document.Count(QStringLiteral("data")), 0);
    // With an array as root the path starts with the index itself, and a bare name finds nothing.
    QCOMPARE(document.Count(QStringLiteral("[1]")), 2);
    QCOMPARE(document.ReadText(QStringLiteral("[0].x")), QStringLiteral("a"));
    QCOMPARE(document.ReadText(QStringLiteral("[1].n")), QStringLiteral("3"));
    QCOMPARE(document.ReadText(QStringLiteral("[2].x")), QString());
    QCOMPARE(document.ReadText(QStringLiteral("x")), QString());
}

void TestJson::laterDuplicateMemberWins()
{
    JsonDocument document;
    QVERIFY(document.Parse(QStringLiteral(R"({"data":[{"a":1},{"a":2}],"data":[],"k":{"v":1},"k":"t"})")));
    // The later value replaces the earlier one whole: the two records do not survive beside the
    // empty array, nor does k.v once k is a string.
    QCOMPARE(document.Count(QStringLiteral("data")), 0);
    QCOMPARE(document.ReadText(QStringLiteral("k")), QStringLiteral("t"));
    QCOMPARE(document.ReadText(QStringLiteral("k.v")), QString());
}

// The callers count "data" once and read each record by an index written through NumberText.
void TestJson::callersRecordLoop()
{
    const QByteArray utf8 = R"({"data":[{"shop_id":"101","nick":"张三"},{"shop_id":"102"},{"nick":"😀"}]})";
    JsonDocument document;
    QVERIFY(document.Parse(QString::fromUtf8(utf8)));
    QStringList ids;
    QStringList nicks;
    const int n = document.Count(QStringLiteral("data"));
    for (int position = 1; position <= n; ++position) {
        // Positions run from 1 and indexes from 0. NumberText must write a whole double without a
        // decimal point, so position 1 gives the prefix data[0]. and not a malformed index.
        const QString prefix =
            QStringLiteral("data[") + NumberText(double(position - 1)) + QStringLiteral("].");
        ids << document.ReadText(prefix + QStringLiteral("shop_id"));
        nicks << document.ReadText(prefix + QStringLiteral("nick"));
    }
    // A record without the member still adds an empty entry, which keeps both lists at one entry
    // per record and in step with each other.
    QCOMPARE(ids, QStringList({QStringLiteral("101"), QStringLiteral("102"), QString()}));
    QCOMPARE(nicks, QStringList({QStringLiteral("张三"), QString(), QStringLiteral("??")}));
}

// About 50 MB in 10,000 records parses and reads; the same text cut off fails cleanly.
void TestJson::hugeReply()
{
    const int records = 10000;
    const QString filler(5000, QChar(u'x'));
    QString text;
    // Each record needs at most 22 characters besides the filler, so the 64 allowed here cover the
    // whole text and appending never has to move some 50 million characters.
    text.reserve(records * (filler.size() + 64));
    text += QStringLiteral("{\"data\":[");
    for (int i = 0; i < records; ++i) {
        if (i > 0)
            text += u',';
        // The number goes in first and the filler second. Neither contains a percent sign, so the
        // second arg call finds only its own placeholder.
        text += QStringLiteral("{\"id\":%1,\"fill\":\"%2\"}").arg(i).arg(filler);
    }
    text += QStringLiteral("]}");

    JsonDocument document;
    QVERIFY(document.Parse(text));
    QCOMPARE(document.Count(QStringLiteral("data")), records);
    QCOMPARE(document.ReadText(QStringLiteral("data[9999].id")), QStringLiteral("9999"));
    QCOMPARE(document.ReadText(QStringLiteral("data[5000].fill")).size(), filler.size());

    // Half the text still holds thousands of complete records, all of which must be dropped when
    // the parse fails at the cut.
    QVERIFY(!document.Parse(text.left(text.size() / 2)));
    QCOMPARE(document.Count(QStringLiteral("data")), 0);
}

// Nesting is kept on the heap while parsing, reading and releasing: 100,000 levels work on a
// thread with a 256 KiB stack, closed or cut off.
void TestJson::deepNestingNeedsNoDeepStack()
{
    const int depth = 100000;
    const QString open(depth, QChar(u'['));
    const QString closed = open + QString(depth, QChar(u']'));

    // Each variable starts with a value that its check below rejects, so a thread that never ran
    // its work cannot pass.
    bool closedParsed = false;
    int closedCount = -1;
    bool openParsed = true;
    int openCount = -1;
    bool objectsParsed = false;
    // The work only stores results, and the checks follow on the test's own thread, because a
    // failing QVERIFY merely returns from the function it stands in, which here would be the
    // lambda. Both documents are locals of the lambda, so their trees are also released on the
    // small stack.
    QThread* thread = QThread::create([&] {
        JsonDocument document;
        closedParsed = document.Parse(closed);
        // The outermost array holds one array, which again holds one, so the count is 1.
        closedCount = document.Count(QStringLiteral("[0]"));
        // Reusing the document makes it replace a tree 100,000 levels deep, then give up on a text
        // that never closes a bracket.
        openParsed = document.Parse(open);
        openCount = document.Count(QStringLiteral("[0]"));

        QString objects;
        // Objects are tested apart from arrays: 100,000 nested members named a, with the number 1
        // in the innermost.
        for (int i = 0; i < depth; ++i)
            objects += QStringLiteral("{\"a\":");
        objects += u'1';
        objects += QString(depth, QChar(u'}'));
        JsonDocument nested;
        objectsParsed = nested.Parse(objects);
    });
    // The stack size takes effect only if it is set before start.
    thread->setStackSize(256 * 1024);
    thread->start();
    // The lambda writes to locals of this function, so the results may be read, and the thread
    // object deleted, only after it has finished. The limit is two minutes.
    QVERIFY(thread->wait(120000));
    delete thread;

    QVERIFY(closedParsed);
    QCOMPARE(closedCount, 1);
    QVERIFY(!openParsed);
    QCOMPARE(openCount, 0);
    QVERIFY(objectsParsed);
}

// Supplies main with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestJson)

#include "test_json.moc"
