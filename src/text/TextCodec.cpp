#include "text/TextCodec.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <iconv.h>
#include <limits>
#include <locale.h>
#include <vector>

namespace pelvanto::text {

namespace {

// Owns one iconv descriptor. A descriptor keeps shift state, so each conversion opens its own.
class IconvHandle
{
public:
    IconvHandle(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~IconvHandle()
    {
        if (valid())
            iconv_close(m_cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }
    void reset() { iconv(m_cd, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t m_cd;
};

// The text up to (not including) its first U+0000, the end of a text in the GBK world.
QStringView UpToZero(QStringView text)
{
    const qsizetype zero = text.indexOf(QChar(u'\0'));
    return zero < 0 ? text : text.left(zero);
}

QByteArray BytesUpToZero(const QByteArray& bytes)
{
    const qsizetype zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}

// The GBK bytes of every UTF-16 code unit, taken from glibc's "CP936" table one unit at a time,
// which is how code page 936 treats them: a two-byte character as lead << 8 | trail, a one-byte
// character as its byte, 0 where GBK has none. Surrogates are always 0, so both halves of a pair
// become "?" as on Windows. Converting one unit at a time keeps iconv off its slow error path,
// which rescans its buffer on every unmappable character.
const std::vector<quint16>& GbkTable()
{
    static const std::vector<quint16> table = [] {
        std::vector<quint16> units(0x10000, 0);
        for (char16_t u = 1; u < 0x80; ++u)
            units[u] = u;
        IconvHandle cd("CP936", "UTF-16LE");
        if (!cd.valid())
            return units;
        for (char32_t u = 0x80; u <= 0xFFFF; ++u) {
            if (u >= 0xD800 && u <= 0xDFFF)
                continue;
            char in[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
            char out[8];
            char* inPtr = in;
            size_t inLeft = sizeof in;
            char* outPtr = out;
            size_t outLeft = sizeof out;
            if (iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
                cd.reset();
                continue;
            }
            const auto first = static_cast<unsigned char>(out[0]);
            const auto second = static_cast<unsigned char>(out[1]);
            if (outPtr - out == 1)
                units[u] = first;
            else if (outPtr - out == 2)
                units[u] = static_cast<quint16>(first << 8 | second);
        }
        return units;
    }();
    return table;
}

// Encodes UTF-16 text into code page 936 the way WideCharToMultiByte does it: every UTF-16
// code unit GBK cannot hold (a lone surrogate, each half of a pair, a BOM, ...) becomes one
// "?". Optionally reports what survives as text (lossy) and the GBK byte width of every code
// unit (widths, one entry per unit of text).
void EncodeGbk(QStringView text, QByteArray& out, QString* lossy, std::vector<int>* widths)
{
    const std::vector<quint16>& table = GbkTable();
    // GBK never needs more than two bytes per code unit.
    out.resize(text.size() * 2);
    char* outPtr = out.data();
    if (lossy) {
        lossy->clear();
        lossy->reserve(text.size());
    }
    if (widths) {
        widths->clear();
        widths->reserve(static_cast<size_t>(text.size()));
    }
    for (QChar c : text) {
        const char16_t unit = c.unicode();
        const quint16 gbk = table[unit];
        const bool unmappable = unit != 0 && gbk == 0;
        int width = 1;
        if (unmappable) {
            *outPtr++ = '?';
        } else if (gbk < 0x100) {
            *outPtr++ = static_cast<char>(gbk);
        } else {
            *outPtr++ = static_cast<char>(gbk >> 8);
            *outPtr++ = static_cast<char>(gbk & 0xFF);
            width = 2;
        }
        if (lossy)
            lossy->append(unmappable ? QChar(u'?') : c);
        if (widths)
            widths->push_back(width);
    }
    out.resize(outPtr - out.data());
}

// Decodes GBK bytes (zero bytes included) to Unicode. ICU's GBK table follows Windows 936,
// also for the user-defined areas; without ICU, glibc's table is used and every byte it
// rejects becomes U+FFFD.
QString DecodeGbk(const QByteArray& gbk)
{
    if (gbk.isEmpty())
        return {};
    QStringDecoder decoder("GBK", QStringConverter::Flag::Stateless);
    if (decoder.isValid())
        return decoder.decode(gbk);

    IconvHandle cd("UTF-16LE", "CP936");
    if (!cd.valid()) {
        QString ascii;
        for (char c : gbk)
            ascii.append(static_cast<unsigned char>(c) < 0x80 ? QChar(c)
                                                              : QChar(QChar::ReplacementCharacter));
        return ascii;
    }
    QByteArray input = gbk;
    QByteArray out(gbk.size() * 2 + 2, Qt::Uninitialized);
    char* in = input.data();
    size_t inLeft = static_cast<size_t>(input.size());
    char* outPtr = out.data();
    size_t outLeft = static_cast<size_t>(out.size());
    while (inLeft > 0) {
        const size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
        if (rc != static_cast<size_t>(-1))
            break;
        if (outLeft < 2 || errno == E2BIG) {
            const qsizetype used = outPtr - out.data();
            out.resize(out.size() * 2 + 16);
            outPtr = out.data() + used;
            outLeft = static_cast<size_t>(out.size() - used);
            if (errno == E2BIG)
                continue;
        }
        *outPtr++ = static_cast<char>(0xFD);
        *outPtr++ = static_cast<char>(0xFF);
        outLeft -= 2;
        ++in;
        --inLeft;
        cd.reset();
    }
    const qsizetype used = outPtr - out.data();
    return QString(reinterpret_cast<const QChar*>(out.constData()), used / 2);
}

// One character as the GBK world sees it: one code unit, or a surrogate pair kept together so
// that a cut never splits it.
struct GbkChar
{
    qsizetype unit;  // index of its first UTF-16 unit
    qsizetype units; // 1 or 2
    int position;    // 1-based GBK byte position
    int width;       // GBK bytes
};

std::vector<GbkChar> GbkLayout(QStringView text)
{
    QByteArray bytes;
    std::vector<int> widths;
    EncodeGbk(text, bytes, nullptr, &widths);
    std::vector<GbkChar> chars;
    chars.reserve(widths.size());
    int position = 1;
    for (qsizetype i = 0; i < static_cast<qsizetype>(widths.size()); ++i) {
        GbkChar c{i, 1, position, widths[static_cast<size_t>(i)]};
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c.units = 2;
            c.width += widths[static_cast<size_t>(i + 1)];
            ++i;
        }
        position += c.width;
        chars.push_back(c);
    }
    return chars;
}

// The "C" locale for number parsing, independent of whatever setlocale() the program ran.
locale_t CLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// UTF-8 to UTF-16 as MultiByteToWideChar does it: a leading byte-order mark stays as U+FEFF
// (QString::fromUtf8 would drop it), malformed sequences become U+FFFD.
QString DecodeUtf8(const QByteArray& utf8)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(utf8);
}

bool IsUtf8Name(const QString& name)
{
    return name.compare(u"UTF-8", Qt::CaseInsensitive) == 0 ||
           name.compare(u"UTF8", Qt::CaseInsensitive) == 0;
}

bool IsGbkName(const QString& name)
{
    return name.compare(u"GBK", Qt::CaseInsensitive) == 0 ||
           name.compare(u"CP936", Qt::CaseInsensitive) == 0 ||
           name.compare(u"GB2312", Qt::CaseInsensitive) == 0 ||
           name.compare(u"x-cp936", Qt::CaseInsensitive) == 0;
}

} // namespace

QByteArray Utf8ToGbk(const QByteArray& utf8)
{
    return UnicodeToGbk(DecodeUtf8(BytesUpToZero(utf8)));
}

QByteArray StreamRecode(const QByteArray& bytes, const QString& fromCharset, const QString& toCharset,
                        int skip)
{
    const QString from = fromCharset.trimmed().isEmpty() ? QStringLiteral("UTF-8") : fromCharset.trimmed();
    const QString to = toCharset.trimmed().isEmpty() ? QStringLiteral("GBK") : toCharset.trimmed();

    QString text;
    if (IsUtf8Name(from)) {
        text = DecodeUtf8(bytes);
    } else if (IsGbkName(from)) {
        text = DecodeGbk(bytes);
    } else {
        QStringDecoder decoder(from.toLatin1().constData(), QStringConverter::Flag::Stateless);
        if (!decoder.isValid())
            return {};
        text = decoder.decode(bytes);
    }

    QByteArray result;
    if (IsGbkName(to)) {
        EncodeGbk(text, result, nullptr, nullptr);
    } else if (IsUtf8Name(to)) {
        result = text.toUtf8();
    } else {
        QStringEncoder encoder(to.toLatin1().constData(), QStringConverter::Flag::Stateless);
        if (!encoder.isValid())
            return {};
        result = encoder.encode(text);
    }
    if (skip > 0)
        result.remove(0, qMin<qsizetype>(skip, result.size()));
    return result;
}

QByteArray GbkToUtf8(const QByteArray& gbk)
{
    return GbkToUnicode(gbk).toUtf8();
}

QString PercentEncodeBytes(const QByteArray& bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    QString result;
    result.reserve(bytes.size() * 3);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        result.append(QChar(u'%'));
        if (b >= 0x10)
            result.append(QChar(digits[b >> 4]));
        result.append(QChar(digits[b & 0x0F]));
    }
    return result;
}

QByteArray UnicodeToGbk(const QString& text)
{
    QByteArray out;
    EncodeGbk(UpToZero(text), out, nullptr, nullptr);
    return out;
}

QString GbkToUnicode(const QByteArray& gbk)
{
    return DecodeGbk(BytesUpToZero(gbk));
}

QString GbkLossy(const QString& text)
{
    QByteArray out;
    QString lossy;
    EncodeGbk(UpToZero(text), out, &lossy, nullptr);
    return lossy;
}

int GbkLength(const QString& text)
{
    return static_cast<int>(UnicodeToGbk(text).size());
}

int GbkFind(const QString& haystack, const QString& needle, int from)
{
    const QStringView hay = UpToZero(haystack);
    const QStringView sought = UpToZero(needle);
    if (sought.isEmpty())
        return 0;
    const std::vector<GbkChar> chars = GbkLayout(hay);
    const int start = qMax(from, 1);
    // Matches may start only at a character boundary at or after the start position.
    size_t first = 0;
    while (first < chars.size() && chars[first].position < start)
        ++first;
    for (size_t i = first; i < chars.size(); ++i) {
        const GbkChar& c = chars[i];
        if (hay.sliced(c.unit).startsWith(sought))
            return c.position;
    }
    return 0;
}

QString GbkMid(const QString& text, int start, int length)
{
    const QStringView view = UpToZero(text);
    const std::vector<GbkChar> chars = GbkLayout(view);
    const int from = qMax(start, 1);
    // Last GBK byte position that may be taken; qint64 keeps from + length from overflowing.
    const qint64 last = length < 0 ? std::numeric_limits<qint64>::max() : qint64(from) + length - 1;
    QString result;
    for (const GbkChar& c : chars) {
        if (c.position < from)
            continue;
        if (c.position + c.width - 1 > last)
            break;
        result.append(view.sliced(c.unit, c.units));
    }
    return result;
}

QString NumberText(int value)
{
    return QString::number(value);
}

QString NumberText(qint64 value)
{
    return QString::number(value);
}

QString NumberText(double value)
{
    // std::to_chars in general form with a precision is "%.13g" in the C locale, whatever
    // locale the process runs in.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 13);
    if (result.ec != std::errc())
        return {};
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

double TextToNumber(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    const locale_t c = CLocale();
    if (c == static_cast<locale_t>(nullptr))
        return 0.0;
    return strtod_l(bytes.constData(), nullptr, c);
}

qint64 WholeNumber(const QString& text)
{
    const double value = TextToNumber(text);
    if (!(value == value)) // NaN
        return 0;
    return qint64(qBound(-WholeNumberLimit, value, WholeNumberLimit));
}

QString DashDateText(const QDate& date)
{
    if (!date.isValid())
        return {};
    return QStringLiteral("%1-%2-%3").arg(date.year()).arg(date.month()).arg(date.day());
}

QString DashDateTimeText(const QDateTime& dateTime)
{
    if (!dateTime.isValid())
        return {};
    const QTime time = dateTime.time();
    return QStringLiteral("%1 %2:%3:%4")
        .arg(DashDateText(dateTime.date()))
        .arg(time.hour())
        .arg(time.minute())
        .arg(time.second());
}

} // namespace pelvanto::text
