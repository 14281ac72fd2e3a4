#pragma once

#include "lists/PackedRow.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <vector>

namespace pelvanto::lists {

class ReportListModel;

// A report list's rows as a file a spreadsheet program opens: UTF-8 with a byte-order mark (so
// that the Chinese texts read right), one title line, one line per row, fields quoted by RFC 4180
// (a field holding a quote, a comma or a line break is quoted, its quotes doubled; lines end in
// CR LF). A cell that starts with "=", "+", "-", "@", a tab or a carriage return gets a leading
// "'", so that a spreadsheet shows it as text and never runs it as a formula.

// The rows and columns to write, taken from a list at one moment; the list may change afterwards.
struct CsvSnapshot
{
    struct Column
    {
        int index = 0; // the list's column
        QString title;
        bool numbersRows = false; // an empty cell is written as the row's 1-based position
        // When set, the field is made from the text of column index (called on the writing thread,
        // so it holds copies of what it needs).
        std::function<QString(const QString&)> derive;
    };
    QList<Column> columns;
    std::vector<PackedRow> rows;
};

// UI thread: the list's columns given by index (in that order, with their titles, a sort arrow
// left out) and a copy of all its rows.
CsvSnapshot TakeCsvSnapshot(const ReportListModel& list, const QList<int>& columns);

// A title as a file shows it: without the sort arrow ("ID▼" is "ID").
QString PlainColumnTitle(const QString& title);

// Appends one field (UTF-8 text) as it stands in the file.
void AppendCsvField(QByteArray& out, QByteArrayView utf8);

struct CsvWriteResult
{
    bool written = false;
    QString error; // why not, for the user
};

// Any thread. Writes the file whole or not at all: the rows go to a temporary file beside path,
// which replaces path only once everything is on the disk; on any failure (or when cancel turns
// true) it is removed and a file already at path stays as it was.
CsvWriteResult WriteCsvFile(const QString& path, const CsvSnapshot& snapshot,
                            const std::atomic<bool>* cancel = nullptr);

} // namespace pelvanto::lists
