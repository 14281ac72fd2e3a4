// Rules the program's own sources keep, checked over every file under src/:
//  - no shell starts a program: no system(), popen(), exec*(), posix_spawn, ShellExecute,
//    WinExec, CreateProcess, QProcess::startCommand, and no shell named in a string;
//  - no SQL is built from text: a literal holding SQL is never joined with run-time text by +,
//    %, .arg() or a printf-style format, and sqlite3_mprintf is not used;
//  - TLS certificates are verified: libcurl's peer and host checks are never switched off, and
//    no Qt or WebEngine certificate error is ignored or accepted.
// The scanner itself is tested on snippets first, so that a rule that stopped matching anything
// fails here instead of passing quietly.

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

// One broken rule at one place. Lines count from 1. The scanners leave the text empty because they
// see only the code with comments blanked; AllFindings() fills it in from the original source.
struct Finding
{
    QString rule;
    int line = 0;
    QString text;
};

// The text with comments blanked out (line breaks kept, so line numbers stay right). String and
// character literals, raw strings included, are kept as they are.
QString WithoutComments(const QString& source)
{
    // Works on a copy of equal length and only overwrites characters, so an offset in the result
    // is the same offset in the source.
    QString out = source;
    const qsizetype n = source.size();
    qsizetype i = 0;
    auto blank = [&out](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to; ++k) {
            if (out[k] != QLatin1Char('\n'))
                out[k] = QLatin1Char(' ');
        }
    };
    while (i < n) {
        const QChar c = source[i];
        const QChar next = i + 1 < n ? source[i + 1] : QChar();
        if (c == QLatin1Char('/') && next == QLatin1Char('/')) {
            // The line break itself stays outside the blanked part. A comment on the last line has
            // none and runs to the end of the text.
            qsizetype end = source.indexOf(QLatin1Char('\n'), i);
            if (end < 0)
                end = n;
            blank(i, end);
            i = end;
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            qsizetype end = source.indexOf(QLatin1String("*/"), i + 2);
            end = end < 0 ? n : end + 2;
            blank(i, end);
            i = end;
        } else if (c == QLatin1Char('R') && next == QLatin1Char('"') &&
                   (i == 0 || !(source[i - 1].isLetterOrNumber() || source[i - 1] == QLatin1Char('_')) ||
                    source[i - 1] == QLatin1Char('8') || source[i - 1] == QLatin1Char('u') ||
                    source[i - 1] == QLatin1Char('U') || source[i - 1] == QLatin1Char('L'))) {
            // The R must start a token or follow an encoding prefix such as u8 or L; in a longer
            // name ending in R it is no raw string. Without an opening bracket the scan stops and
            // the rest is kept as it is.
            const qsizetype open = source.indexOf(QLatin1Char('('), i + 2);
            if (open < 0)
                break;
            // A raw string ends only at its own delimiter, and backslashes mean nothing in it. For
            // R"sql(...)sql" the text between the quote and the bracket is "sql", so the scan
            // looks for )sql" and passes over any quotes before it.
            const QString close = QLatin1Char(')') + source.mid(i + 2, open - i - 2) + QLatin1Char('"');
            const qsizetype end = source.indexOf(close, open);
            i = end < 0 ? n : end + close.size();
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            // A backslash skips the character after it too, so \" does not end the string. The
            // scan also stops at a line break, so a quote without a partner affects only the rest
            // of its own line.
            qsizetype k = i + 1;
            while (k < n && source[k] != c && source[k] != QLatin1Char('\n'))
                k += source[k] == QLatin1Char('\\') ? 2 : 1;
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

int LineOf(const QString& text, qsizetype position)
{
    return int(QStringView(text).left(position).count(QLatin1Char('\n'))) + 1;
}

QString LineText(const QString& text, int line)
{
    // section() counts from 0 and lines count from 1, hence the - 1.
    return text.section(QLatin1Char('\n'), line - 1, line - 1).trimmed();
}

// A literal (or a run of adjacent literals) in code without comments: where it starts, where it
// ends, and its contents.
struct Literal
{
    // The range covers any prefix and both quotes, with end one past the closing quote, so what
    // follows the literal can be matched straight from end. The contents are as written, with
    // escapes not decoded.
    qsizetype begin = 0;
    qsizetype end = 0;
    QString contents;
};

QList<Literal> Literals(const QString& code)
{
    // Expects code whose comments are already blanked, since a quoted word in a comment would
    // count as a literal. The result is in source order, which joining neighbours below depends
    // on.
    QList<Literal> literals;
    static const QRegularExpression literal(QStringLiteral("(?:u8|u|U|L)?\"((?:[^\"\\\\\\n]|\\\\.)*)\""));
    static const QRegularExpression raw(QStringLiteral("(?:u8|u|U|L)?R\"([^(\\s]*)\\("));
    qsizetype at = 0;
    while (at < code.size()) {
        const QRegularExpressionMatch plain = literal.match(code, at);
        const QRegularExpressionMatch rawStart = raw.match(code, at);
        if (!plain.hasMatch() && !rawStart.hasMatch())
            break;
        Literal found;
        // The earlier match wins. In R"sql(...)sql" the plain pattern can match too, but only from
        // the quote after the R, so the raw start comes first; taking the plain match would cut
        // the contents at the wrong quote.
        if (rawStart.hasMatch() && (!plain.hasMatch() || rawStart.capturedStart() <= plain.capturedStart())) {
            const QString close = QLatin1Char(')') + rawStart.captured(1) + QLatin1Char('"');
            // A raw string that is never closed runs to the end of the code, both in its range and
            // in its contents.
            const qsizetype end = code.indexOf(close, rawStart.capturedEnd());
            found = {
                rawStart.capturedStart(), end < 0 ? code.size() : end + close.size(),
                code.mid(rawStart.capturedEnd(), (end < 0 ? code.size() : end) - rawStart.capturedEnd())};
        } else {
            // A quote inside a character literal ('"') is not a string.
            if (plain.capturedStart() > 0 && code[plain.capturedStart() - 1] == QLatin1Char('\'')) {
                // Goes on one character later, past the quote in '"', so that the next real string
                // is not paired with it.
                at = plain.capturedStart() + 1;
                continue;
            }
            found = {plain.capturedStart(), plain.capturedEnd(), plain.captured(1)};
        }
        // Adjacent literals are one string to the compiler.
        if (!literals.isEmpty() &&
            code.mid(literals.last().end, found.begin - literals.last().end).trimmed().isEmpty()) {
            // Extends the previous entry instead of adding one, so "select id " followed on the
            // next line by "from shops" is judged as a single statement. A comment between the two
            // is only spaces by now and does not part them.
            literals.last().end = found.end;
            literals.last().contents += found.contents;
        } else {
            literals.append(found);
        }
        at = found.end;
    }
    return literals;
}

// Two tests, since one alone would miss cases. "SELECT pg_advisory_xact_lock(" has no FROM but
// starts with a verb; a statement after other text is found by its shape. "cannot select" passes
// both, as the word neither starts the text nor has a FROM after it.
bool IsSql(const QString& text)
{
    // A statement's shape anywhere in the text, or a text that starts with a statement's verb.
    static const QRegularExpression shape(
        QStringLiteral("\\b(select\\b[\\s\\S]*\\bfrom|insert\\s+(or\\s+\\w+\\s+)?into|delete\\s+from|"
                       "update\\s+\\w+\\s+set|create\\s+(unique\\s+)?(table|index)|drop\\s+(table|index)|"
                       "alter\\s+table|pragma\\s+\\w+)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression verb(
        QStringLiteral("^\\s*(select|insert|update|pragma|create|drop|alter|begin|commit|"
                       "rollback|savepoint|attach|vacuum)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return shape.match(text).hasMatch() || verb.match(text).hasMatch();
}

// Text that may sit on the other side of a + from a literal without bringing run-time text:
// another literal or a named constant (kName or NAME).
bool ConstantOperand(const QString& code, qsizetype at)
{
    // \G ties the match to the given offset, so only the operand directly after the + counts. "+
    // kShopSelect" and a further literal pass and "+ name" does not; an upper-case name followed
    // by a bracket is a call, so it does not pass either.
    static const QRegularExpression constant(
        QStringLiteral("\\G\\s*(?:(?:u8|u|U|L)?R?\"|k[A-Z]\\w*\\b|[A-Z][A-Z0-9_]*\\b(?!\\s*\\())"));
    return constant.match(code, at, QRegularExpression::NormalMatch).hasMatch();
}

QList<Finding> SqlFindings(const QString& code)
{
    // For each SQL literal the code looks at both sides: what follows it, what is added in front
    // of it, and whether it sits in the arguments of a formatting call. One hit is enough, and the
    // literal is then reported once at its first line.
    QList<Finding> findings;
    static const QRegularExpression wrapperBefore(QStringLiteral(
        "(?:QStringLiteral|QLatin1String|QLatin1StringView|QByteArrayLiteral|QByteArray|QString|"
        "QString::fromUtf8|QString::fromLatin1|std::string|std::string_view)\\s*\\(\\s*$"));
    static const QRegularExpression joinAfter(QStringLiteral("\\G\\s*\\)?\\s*(\\+|%|\\.arg\\s*\\()"));
    static const QRegularExpression joinBefore(QStringLiteral("\\+\\s*$"));
    static const QRegularExpression formatBefore(QStringLiteral(
        "\\b(?:s?n?printf|asprintf|vasprintf|format|sqlite3_v?mprintf|sqlite3_snprintf)\\s*\\([^;]*$"));

    for (const Literal& literal : Literals(code)) {
        if (!IsSql(literal.contents))
            continue;
        // Only the last 200 characters before the literal are looked at, cut short at the start of
        // the code.
        QString before = code.mid(qMax<qsizetype>(0, literal.begin - 200),
                                  literal.begin - qMax<qsizetype>(0, literal.begin - 200));
        const QRegularExpressionMatch wrapper = wrapperBefore.match(before);
        // Cuts off a wrapper such as QStringLiteral( so that the text now ends with what stands
        // before the wrapper. Otherwise a + in front of it would not be at the end, where the
        // patterns below look for it.
        if (wrapper.hasMatch())
            before.truncate(wrapper.capturedStart());
        const QRegularExpressionMatch after = joinAfter.match(code, literal.end);
        bool joined = false;
        if (after.hasMatch()) {
            // % and .arg( always bring in other text, so they count at once. A + counts only if
            // its right side is no constant: std::string("select a from b ") + "where c = ?" stays
            // allowed.
            joined = after.captured(1) != QLatin1String("+") || !ConstantOperand(code, after.capturedEnd());
        }
        // For prefix + "DELETE FROM teams" the text before ends in "prefix +". The name is neither
        // a literal nor written like a constant, so the literal is reported.
        if (joinBefore.match(before).hasMatch()) {
            // What comes before the + must itself be a literal or a named constant.
            static const QRegularExpression constantBefore(
                QStringLiteral("(?:\"|\\bk[A-Z]\\w*|\\b[A-Z][A-Z0-9_]*)\\s*\\)?\\s*\\+\\s*$"));
            joined = joined || !constantBefore.match(before).hasMatch();
        }
        // The call's opening bracket must come before the literal with no semicolon between them,
        // so the SQL may be any argument, as in snprintf(buf, sizeof buf, "delete ...").
        if (formatBefore.match(before).hasMatch())
            joined = true;
        if (joined)
            findings.append({QStringLiteral("sql"), LineOf(code, literal.begin), QString()});
    }
    // Reported whatever its arguments are: in sqlite3_mprintf("%q", text) the literal is no SQL,
    // so the loop above passes it by. A call holding SQL is found twice, which Rules() reduces to
    // one.
    static const QRegularExpression mprintf(QStringLiteral("\\bsqlite3_v?mprintf\\s*\\("));
    for (auto it = mprintf.globalMatch(code); it.hasNext();)
        findings.append({QStringLiteral("sql"), LineOf(code, it.next().capturedStart()), QString()});
    return findings;
}

// Finds all matches of each pattern in turn, so the findings are grouped by pattern and not sorted
// by line.
QList<Finding> PatternFindings(const QString& code, const QString& rule, const QStringList& patterns)
{
    QList<Finding> findings;
    for (const QString& pattern : patterns) {
        const QRegularExpression expression(pattern);
        // A pattern with a syntax error matches nothing, and its rule would then look as if it
        // were kept. The assertion stops that in builds where assertions are on.
        Q_ASSERT(expression.isValid());
        // The loop header has no step of its own because it.next() in the body moves the iterator
        // on.
        for (auto it = expression.globalMatch(code); it.hasNext();)
            findings.append({rule, LineOf(code, it.next().capturedStart()), QString()});
    }
    return findings;
}

// The lookbehind in the first pattern keeps members out: QRandomGenerator::system() and x.system()
// do not match, while std::system() does. startDetached is reported only with a single argument,
// as a program with a separate argument list has a comma and the member call has empty brackets. A
// shell name counts only when it fills the whole literal.
QList<Finding> ShellFindings(const QString& code)
{
    return PatternFindings(
        code, QStringLiteral("shell"),
        {
            // C and POSIX calls that go through a shell or replace the process.
            QStringLiteral("(?<![\\w:.>])(?:std::)?(?:system|_?w?popen|exec[lv]p?e?|posix_spawnp?)\\s*\\("),
            // Windows calls that take a command line or hand a text to the shell.
            QStringLiteral("\\b(?:ShellExecute(?:Ex)?[AW]?|WinExec|CreateProcess[AW]?)\\s*\\("),
            // Qt's one-string command lines are split by Qt's own rules, like a shell would.
            QStringLiteral("\\bstartCommand\\s*\\("),
            QStringLiteral("\\bstartDetached\\s*\\(\\s*[^,()]+\\)"),
            // A shell named as the program.
            QStringLiteral(
                "\"(?:/bin/|/usr/bin/)?(?:sh|bash|dash|zsh|cmd|cmd\\.exe|powershell|powershell\\.exe)\""),
        });
}

// Matches the switched-off values as written in the call. For the host check 1 is listed beside 0,
// because libcurl's full host name check is the value 2; for the peer check 1 means on and passes.
QList<Finding> TlsFindings(const QString& code)
{
    return PatternFindings(
        code, QStringLiteral("tls"),
        {
            QStringLiteral("CURLOPT_(?:PROXY_)?SSL_VERIFYPEER\\s*,\\s*(?:0|0L|false|nullptr)\\s*\\)"),
            QStringLiteral(
                "CURLOPT_(?:PROXY_)?SSL_VERIFYHOST\\s*,\\s*(?:0|1|0L|1L|false|true|nullptr)\\s*\\)"),
            QStringLiteral("CURLOPT_(?:PROXY_)?SSL_VERIFYSTATUS\\s*,\\s*(?:0|0L|false)\\s*\\)"),
            QStringLiteral("\\bVerifyNone\\b|\\bQueryPeer\\b"),
            QStringLiteral("\\bignoreSslErrors\\s*\\("),
            QStringLiteral("\\bacceptCertificate\\s*\\("),
            QStringLiteral("\\bsetIgnoreCertificateErrors\\b|ignore-certificate-errors"),
        });
}

QList<Finding> AllFindings(const QString& source)
{
    // Rules are matched on the blanked code, so a comment that mentions system() is no finding.
    // The reported line is taken from the source, so it shows the line as it was written, comments
    // included.
    const QString code = WithoutComments(source);
    QList<Finding> findings = SqlFindings(code) + ShellFindings(code) + TlsFindings(code);
    for (Finding& finding : findings)
        finding.text = LineText(source, finding.line);
    return findings;
}

QStringList Rules(const QList<Finding>& findings)
{
    QStringList rules;
    for (const Finding& finding : findings)
        rules.append(finding.rule);
    // Reduces the findings to one sorted entry per rule, so a snippet is compared by which rules
    // it breaks and not by how often or in what order.
    rules.removeDuplicates();
    rules.sort();
    return rules;
}

} // namespace

class SourceRulesTest : public QObject
{
    Q_OBJECT

private slots:
    void scannerFindsWhatItShould_data()
    {
        // Each row pairs a snippet with the exact set of rules it must break. Rows that expect
        // none matter just as much: they show that a pattern does not reach too far.
        QTest::addColumn<QString>("snippet");
        QTest::addColumn<QStringList>("rules");

        const QStringList none;
        const QStringList sql{QStringLiteral("sql")};
        const QStringList shell{QStringLiteral("shell")};
        const QStringList tls{QStringLiteral("tls")};

        // SQL joined with run-time text, in the forms it takes.
        QTest::newRow("sql + variable")
            << "exec(\"SELECT * FROM shops WHERE nick = '\" + nick + \"'\");" << sql;
        QTest::newRow("variable + sql") << "auto q = prefix + \"DELETE FROM teams\";" << sql;
        // There is no FROM here, so the verb at the start alone marks it as SQL.
        QTest::newRow("sql + call")
            << "t.exec(\"SELECT pg_advisory_xact_lock(\" + std::to_string(id) + \")\");" << sql;
        QTest::newRow("QStringLiteral arg")
            << "QStringLiteral(\"select * from taobaoshop where shopname = '%1'\").arg(name)" << sql;
        QTest::newRow("QString % text") << "QString(\"insert into t values(\") % value" << sql;
        QTest::newRow("printf format")
            << "snprintf(buf, sizeof buf, \"delete from taobaoshop where id = %d\", id);" << sql;
        // Holds a real line break between two literals. The + follows only the second one, so the
        // snippet is found only if the two are joined first.
        QTest::newRow("adjacent literals then +")
            << "exec(\"select id \"\n     \"from shops where x = \" + x);" << sql;
        QTest::newRow("raw string + variable")
            << "exec(R\"sql(UPDATE teams SET name = )sql\" + name);" << sql;
        QTest::newRow("mprintf") << "char* q = sqlite3_mprintf(\"%q\", text);" << sql;
        // SQL kept whole.
        QTest::newRow("bound parameter")
            << "t.exec_params(\"SELECT 1 FROM teams WHERE id = $1\", teamId);" << none;
        // The literal here is just " where id = ?", which is no SQL by itself, so the + is not
        // even looked at.
        QTest::newRow("literal + named constant") << "QByteArray(kShopSelect) + \" where id = ?\";" << none;
        QTest::newRow("literal + literal") << "std::string(\"select a from b \") + \"where c = ?\"" << none;
        QTest::newRow("sql in a comment") << "// \"select * from x where y = \" + y\nint a;" << none;
        QTest::newRow("message with words") << "qWarning() << \"cannot select\" + name;" << none;
        // This is SQL, but a comma follows it, so nothing is joined to it.
        QTest::newRow("pragma alone")
            << "sqlite3_exec(db, \"PRAGMA journal_mode = WAL\", nullptr, nullptr, nullptr);" << none;

        QTest::newRow("system") << "std::system(command.c_str());" << shell;
        QTest::newRow("bare system") << "  system(line);" << shell;
        QTest::newRow("popen") << "FILE* f = popen(\"xdg-mime query\", \"r\");" << shell;
        QTest::newRow("execvp") << "execvp(argv[0], argv);" << shell;
        QTest::newRow("ShellExecuteW")
            << "ShellExecuteW(nullptr, L\"open\", url, nullptr, nullptr, SW_SHOW);" << shell;
        QTest::newRow("startCommand") << "QProcess::startCommand(line);" << shell;
        QTest::newRow("one-string startDetached") << "QProcess::startDetached(commandLine);" << shell;
        // Found by the shell's name: the comma keeps the startDetached pattern from matching.
        QTest::newRow("sh -c") << "QProcess::startDetached(\"/bin/sh\", {\"-c\", line});" << shell;
        QTest::newRow("cmd.exe") << "process.setProgram(\"cmd.exe\");" << shell;
        QTest::newRow("program and arguments") << "QProcess::startDetached(program, {argument});" << none;
        QTest::newRow("prepared process") << "process.setProgram(p);\nprocess.startDetached();" << none;
        // The two colons before system() are what keep this one out.
        QTest::newRow("random system") << "QRandomGenerator::system()->generate(b, e);" << none;
        // The exec patterns need an l or v after "exec", so event loops and dialogs do not match.
        QTest::newRow("member exec") << "loop.exec();\nbox.exec();" << none;

        QTest::newRow("verifypeer 0") << "curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);" << tls;
        QTest::newRow("verifyhost 0") << "curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0);" << tls;
        QTest::newRow("proxy verifypeer")
            << "curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, false);" << tls;
        QTest::newRow("qt verify none") << "socket.setPeerVerifyMode(QSslSocket::VerifyNone);" << tls;
        QTest::newRow("ignore ssl errors") << "reply->ignoreSslErrors();" << tls;
        QTest::newRow("accept certificate") << "error.acceptCertificate();" << tls;
        QTest::newRow("chromium switch")
            << "qputenv(\"QTWEBENGINE_CHROMIUM_FLAGS\", \"--ignore-certificate-errors\");" << tls;
        QTest::newRow("verifypeer on") << "curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);" << none;
        QTest::newRow("verifyhost 2") << "curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);" << none;
        QTest::newRow("ca file") << "curl_easy_setopt(h, CURLOPT_CAINFO, path);" << none;
    }

    void scannerFindsWhatItShould()
    {
        QFETCH(QString, snippet);
        QFETCH(QStringList, rules);
        // Compared for equality, so a snippet that breaks a second, unexpected rule fails as well.
        QCOMPARE(Rules(AllFindings(snippet)), rules);
    }

    // Collects every broken rule in the whole tree before failing, so one run lists them all. Only
    // src/ is read, so the deliberately bad snippets above are not counted.
    void sourcesKeepTheRules()
    {
        // PELVANTO_SOURCE_DIR has to be defined as a string literal, since "/src" is joined to it
        // at compile time.
        const QString root = QStringLiteral(PELVANTO_SOURCE_DIR "/src");
        QDirIterator files(root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                           QDirIterator::Subdirectories);
        int scanned = 0;
        QStringList broken;
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
            const QString source = QString::fromUtf8(file.readAll());
            ++scanned;
            for (const Finding& finding : AllFindings(source)) {
                // The last two texts go in through one arg() call, which fills %3 and %4 in a
                // single pass. With separate calls a marker such as %1 in the quoted source line
                // could be replaced in its turn.
                broken.append(QStringLiteral("%1:%2 [%3] %4")
                                  .arg(QDir(root).relativeFilePath(path))
                                  .arg(finding.line)
                                  .arg(finding.rule, finding.text));
            }
        }
        // The whole tree was read, not an empty or missing folder.
        QVERIFY2(scanned > 100, qPrintable(QString::number(scanned)));
        // Comes after the count check, because a folder without files leaves the list empty too.
        QVERIFY2(broken.isEmpty(), qPrintable(broken.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(SourceRulesTest)
#include "test_sourcerules.moc"
