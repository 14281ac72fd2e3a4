#include "lists/CsvExport.h"

#include "lists/ReportListModel.h"

#include <QSaveFile>

namespace pelvanto::lists {
namespace {

// The file is written in pieces of about this size.
constexpr qsizetype ChunkBytes = 1 << 20;

bool StartsLikeFormula(QByteArrayView utf8)
{
    if (utf8.isEmpty())
        return false;
    switch (utf8.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
        return true;
    default:
        return false;
    }
}

bool NeedsQuotes(QByteArrayView utf8)
{
    for (const char c : utf8)
        if (c == '"' || c == ',' || c == '\r' || c == '\n')
            return true;
    return false;
}

} // namespace

CsvSnapshot TakeCsvSnapshot(const ReportListModel& list, const QList<int>& columns)
{
    CsvSnapshot snapshot;
    for (const int index : columns) {
        if (index < 0 || index >= list.columns())
            continue;
        snapshot.columns.append({index, PlainColumnTitle(list.columnTitle(index)), list.column(index).numbersRows, {}});
    }
    snapshot.rows = list.copyRows();
    return snapshot;
}

QString PlainColumnTitle(const QString& title)
{
    QString plain = title;
    while (plain.endsWith(QChar(0x25B2)) || plain.endsWith(QChar(0x25BC))) // ▲ ▼
        plain.chop(1);
    return plain;
}

void AppendCsvField(QByteArray& out, QByteArrayView utf8)
{
    const bool quoted = NeedsQuotes(utf8);
    if (quoted)
        out.append('"');
    // The apostrophe goes inside the opening quote: =A1,B1 becomes "'=A1,B1" and plain =A1 becomes
    // '=A1.
    if (StartsLikeFormula(utf8))
        out.append('\'');
    if (!quoted) {
        out.append(utf8);
        return;
    }
    for (const char c : utf8) {
        if (c == '"')
            out.append('"');
        out.append(c);
    }
    out.append('"');
}

CsvWriteResult WriteCsvFile(const QString& path, const CsvSnapshot& snapshot, const std::atomic<bool>* cancel)
{
    CsvWriteResult result;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        result.error = file.errorString();
        return result;
    }
    QByteArray chunk;
    chunk.reserve(ChunkBytes + 4096);
    auto endLine = [&chunk] {
        if (chunk.endsWith(',')) // the separator after the last field (a field never ends so)
            chunk.chop(1);
        chunk.append("\r\n");
    };
    chunk.append("\xEF\xBB\xBF");
    for (const CsvSnapshot::Column& column : snapshot.columns) {
        AppendCsvField(chunk, column.title.toUtf8());
        chunk.append(',');
    }
    endLine();

    QByteArray number;
    bool failed = false;
    for (std::size_t row = 0; row < snapshot.rows.size() && !failed; ++row) {
        const PackedRow& cells = snapshot.rows[row];
        for (const CsvSnapshot::Column& column : snapshot.columns) {
            QByteArrayView text = cells.utf8(column.index);
            QByteArray derived;
            if (column.derive) {
                derived = column.derive(QString::fromUtf8(text)).toUtf8();
                text = derived;
            }
            if (text.isEmpty() && column.numbersRows) {
                number.setNum(qulonglong(row + 1));
                text = number;
            }
            AppendCsvField(chunk, text);
            chunk.append(',');
        }
        endLine();
        if (chunk.size() >= ChunkBytes) {
            failed = (cancel != nullptr && cancel->load()) || file.write(chunk) != chunk.size();
            chunk.clear();
        }
    }
    if (!failed)
        failed = (cancel != nullptr && cancel->load()) || file.write(chunk) != chunk.size();
    if (failed) {
        result.error = file.errorString();
        file.cancelWriting();
        return result;
    }
    if (!file.commit()) {
        result.error = file.errorString();
        return result;
    }
    result.written = true;
    return result;
}

} // namespace pelvanto::lists
