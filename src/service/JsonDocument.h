#pragma once

#include <QString>

#include <memory>

namespace pelvanto::service {

// One parsed JSON reply, read by paths such as "data", "data[12].shop_user_nick" or, when the
// root is an array, "[0].x". A path is a first step written bare (a member name) or as an index
// ("[3]"), followed by ".name" member steps and "[n]" index steps (n: decimal digits, zero-based).
// A malformed path names nothing.
//
// Nothing here fails: whatever is missing counts 0 and reads as the empty text. Texts are
// Unicode; string values come back as they survive a trip through GBK (see GbkLossy), so a
// character GBK cannot hold reads as "?". A document is used on one thread at a time.
class JsonDocument
{
public:
    // A new document holds an empty object.
    JsonDocument();
    ~JsonDocument();
    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    // Discards the current root, then parses the whole text as one JSON value. True when the
    // text is valid JSON whose value is not null; on any failure (empty text, syntax error,
    // trailing garbage, the literal null) the document holds nothing afterwards.
    bool Parse(const QString& text);

    // Elements of the array or members of the object at path; 0 for anything else.
    int Count(const QString& path) const;
    // Whether the value at path is an array (of any length).
    bool IsArray(const QString& path) const;

    // Text form of the value at path: a string as its characters (escapes decoded); an integral
    // number of fewer than 16 digits as plain decimal digits; any other number with up to 15
    // significant digits; true "-1", false "0"; null, an object, an array or nothing: "".
    QString ReadText(const QString& path) const;

private:
    struct Root;
    std::unique_ptr<Root> m_root; // null after a failed parse
};

} // namespace pelvanto::service
