/*
 * Packs the cells of one row into a single malloc block and reads them back by walking that block
 * from its start. The constructor and rewrite build a payload with AppendCell and let MakeBlock
 * put its length in front; the getters go through visit, which steps over cells until it reaches
 * the wanted one. A null block stands for a row without stored cells, so an empty row takes no
 * heap memory. Setting a cell rebuilds the whole block, which ends the life of any view that utf8
 * gave out.
 */
#include "lists/PackedRow.h"

#include <QByteArray>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace pelvanto::lists {
namespace {

// Seven bits go into each byte, lowest first, and the top bit says that more follow: 300 becomes
// 0xAC 0x02, while values up to 127 take one byte.
void AppendVarint(QByteArray& out, quint64 value)
{
    while (value >= 0x80) {
        out.append(char((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

// Moves at past the number it reads. It has no end to check against, so at must stand on a
// complete varint, as AppendVarint writes it.
quint64 ReadVarint(const unsigned char*& at)
{
    quint64 value = 0;
    int shift = 0;
    for (;;) {
        const unsigned char byte = *at++;
        value |= quint64(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            return value;
        shift += 7;
    }
}

// Folds the sign into the lowest bit so that small negative numbers stay short as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3.
quint64 ZigZag(qint64 value)
{
    return (quint64(value) << 1) ^ quint64(value >> 63);
}

qint64 UnZigZag(quint64 value)
{
    return qint64(value >> 1) ^ -qint64(value & 1);
}

struct UnpackedCell
{
    QByteArray text;
    int image = -1;
};

void AppendCell(QByteArray& out, const QByteArray& text, int image)
{
    // The text "abc" with image 2 gives the head 7 (3 << 1 | 1), the three bytes and then 4, the
    // zigzag form of 2. An empty cell without an image is the single byte 0.
    AppendVarint(out, (quint64(text.size()) << 1) | (image != -1 ? 1 : 0));
    out.append(text);
    if (image != -1)
        AppendVarint(out, ZigZag(image));
}

unsigned char* MakeBlock(const QByteArray& payload)
{
    if (payload.isEmpty())
        return nullptr;
    QByteArray header;
    AppendVarint(header, quint64(payload.size()));
    auto* block = static_cast<unsigned char*>(std::malloc(std::size_t(header.size() + payload.size())));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, header.constData(), std::size_t(header.size()));
    std::memcpy(block + header.size(), payload.constData(), std::size_t(payload.size()));
    return block;
}

} // namespace

PackedRow::PackedRow(const QStringList& texts)
{
    // Trailing empty cells are not stored.
    qsizetype count = texts.size();
    while (count > 0 && texts.at(count - 1).isEmpty())
        --count;
    QByteArray payload;
    // Empty cells between filled ones are stored, since a cell's column is known only by its place
    // in the block: "a", "", "b", "" stores three cells.
    for (qsizetype i = 0; i < count; ++i)
        AppendCell(payload, texts.at(i).toUtf8(), -1);
    m_block = MakeBlock(payload);
}

PackedRow::~PackedRow()
{
    std::free(m_block);
}

PackedRow& PackedRow::operator=(PackedRow&& other) noexcept
{
    if (this != &other) {
        std::free(m_block);
        m_block = other.m_block;
        other.m_block = nullptr;
    }
    return *this;
}

PackedRow PackedRow::clone() const
{
    PackedRow copy;
    // The block holds no pointers, so copying its bytes gives a complete second row.
    const std::size_t bytes = heapBytes();
    if (bytes == 0)
        return copy;
    copy.m_block = static_cast<unsigned char*>(std::malloc(bytes));
    if (copy.m_block != nullptr)
        std::memcpy(copy.m_block, m_block, bytes);
    return copy;
}

// Calls found at most once, with a pointer into the block itself. The cost grows with the column,
// as every earlier cell has to be stepped over.
template <typename Found> bool PackedRow::visit(int column, Found found) const
{
    if (m_block == nullptr || column < 0)
        return false;
    const unsigned char* at = m_block;
    const quint64 length = ReadVarint(at);
    const unsigned char* end = at + length;
    for (int current = 0; at < end; ++current) {
        const quint64 head = ReadVarint(at);
        const auto* text = at;
        const auto textLength = qsizetype(head >> 1);
        at += textLength;
        int image = -1;
        if (head & 1)
            image = int(UnZigZag(ReadVarint(at)));
        if (current == column) {
            found(reinterpret_cast<const char*>(text), textLength, image);
            return true;
        }
    }
    return false;
}

QString PackedRow::text(int column) const
{
    QString result;
    visit(column,
          [&result](const char* bytes, qsizetype length, int) { result = QString::fromUtf8(bytes, length); });
    return result;
}

QByteArrayView PackedRow::utf8(int column) const
{
    QByteArrayView result;
    visit(column, [&result](const char* bytes, qsizetype length, int) { result = QByteArrayView(bytes, length); });
    return result;
}

int PackedRow::image(int column) const
{
    int result = -1;
    visit(column, [&result](const char*, qsizetype, int image) { result = image; });
    return result;
}

bool PackedRow::textStartsWith(int column, const QByteArray& utf8Prefix) const
{
    // This value stands when the row has no such cell: an empty prefix matches it, any other does
    // not.
    bool starts = utf8Prefix.isEmpty();
    visit(column, [&](const char* bytes, qsizetype length, int) {
        starts = length >= utf8Prefix.size() &&
                 std::memcmp(bytes, utf8Prefix.constData(), std::size_t(utf8Prefix.size())) == 0;
    });
    return starts;
}

void PackedRow::setText(int column, const QString& text)
{
    rewrite(column, &text, nullptr);
}

void PackedRow::setImage(int column, int image)
{
    rewrite(column, nullptr, &image);
}

void PackedRow::rewrite(int column, const QString* text, const int* image)
{
    if (column < 0)
        return;
    // The cells are unpacked into copies of their own, so the old block can be freed below once
    // the new payload is ready.
    std::vector<UnpackedCell> cells;
    if (m_block != nullptr) {
        const unsigned char* at = m_block;
        const quint64 length = ReadVarint(at);
        const unsigned char* end = at + length;
        while (at < end) {
            const quint64 head = ReadVarint(at);
            UnpackedCell cell;
            cell.text = QByteArray(reinterpret_cast<const char*>(at), qsizetype(head >> 1));
            at += head >> 1;
            if (head & 1)
                cell.image = int(UnZigZag(ReadVarint(at)));
            cells.push_back(std::move(cell));
        }
    }
    // Setting column 5 of a row with two stored cells makes six; if the new value is empty, the
    // trimming below takes the added ones away again.
    if (cells.size() <= std::size_t(column))
        cells.resize(std::size_t(column) + 1);
    if (text != nullptr)
        cells[std::size_t(column)].text = text->toUtf8();
    if (image != nullptr)
        cells[std::size_t(column)].image = *image;
    while (!cells.empty() && cells.back().text.isEmpty() && cells.back().image == -1)
        cells.pop_back();
    QByteArray payload;
    for (const UnpackedCell& cell : cells)
        AppendCell(payload, cell.text, cell.image);
    std::free(m_block);
    m_block = MakeBlock(payload);
}

std::size_t PackedRow::heapBytes() const
{
    if (m_block == nullptr)
        return 0;
    const unsigned char* at = m_block;
    const quint64 length = ReadVarint(at);
    // After the read, at stands behind the length prefix: a payload of 300 bytes has a prefix of
    // two, so the block takes 302.
    return std::size_t(at - m_block) + std::size_t(length);
}

} // namespace pelvanto::lists
