#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Fuzz input as text: UTF-8 bytes, or raw UTF-16 code units (lone surrogates included) when
// utf16 is set; an odd last byte of UTF-16 input is dropped.
inline QString FuzzText(const uint8_t* data, size_t size, bool utf16)
{
    if (!utf16)
        return QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    QString text(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(text.data(), data, (size / 2) * 2);
    return text;
}
