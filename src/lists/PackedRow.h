#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <cstddef>

namespace pelvanto::lists {

// One report-list row in a compact form: its cell texts as UTF-8 with their image indexes, in a
// single heap block, so that a list of a million rows stays small (the texts a view shows are
// made when a cell is read). Cells past the last one stored are empty with no image (-1).
//
// A row belongs to whoever holds it; it can be made on any thread (a worker preparing rows for
// a list) and moved to another. Move-only.
class PackedRow
{
public:
    PackedRow() = default;
    // The texts fill the cells from column 0; no cell has an image.
    explicit PackedRow(const QStringList& texts);
    ~PackedRow();
    PackedRow(PackedRow&& other) noexcept : m_block(other.m_block) { other.m_block = nullptr; }
    PackedRow& operator=(PackedRow&& other) noexcept;
    PackedRow(const PackedRow&) = delete;
    PackedRow& operator=(const PackedRow&) = delete;
    // An independent copy (one block copied), for a thread that works on a list's rows while the
    // list goes on changing.
    PackedRow clone() const;

    // Empty text / no image (-1) for a column past the stored cells, or a negative one.
    QString text(int column) const;
    int image(int column) const;
    // The cell's text as stored (UTF-8), without a copy; valid while the row is unchanged.
    QByteArrayView utf8(int column) const;
    // Whether the cell's text starts with prefix (no copy of the cell is made).
    bool textStartsWith(int column, const QByteArray& utf8Prefix) const;

    void setText(int column, const QString& text);
    void setImage(int column, int image);

    // Bytes held on the heap (for measurements).
    std::size_t heapBytes() const;

private:
    // Calls found(bytes, length, image) for the cell of column; false when the row has no such
    // cell.
    template <typename Found> bool visit(int column, Found found) const;
    void rewrite(int column, const QString* text, const int* image);

    // Layout: varint payload length, then per cell varint(text length << 1 | has image), the
    // text's UTF-8 bytes and, when it has one, the image index as a zigzag varint.
    unsigned char* m_block = nullptr;
};

} // namespace pelvanto::lists
