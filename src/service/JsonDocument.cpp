#include "service/JsonDocument.h"

#include "text/TextCodec.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace pelvanto::service {

using Json = nlohmann::json;

struct JsonDocument::Root
{
    Json value;
};

namespace {

struct PathStep
{
    bool isIndex = false;
    std::string name; // member name in UTF-8, for member steps
    size_t index = 0; // zero-based, for index steps
};

// Splits a path into its steps; nullopt when the path is malformed (empty, an empty member name,
// a "." not followed by a name, an index that is not plain decimal digits, an unclosed "[").
std::optional<std::vector<PathStep>> ParsePath(const QString& path)
{
    const std::string text = path.toStdString();
    std::vector<PathStep> steps;
    size_t i = 0;
    bool first = true;
    while (i < text.size()) {
        if (text[i] == '[') {
            const size_t close = text.find(']', i + 1);
            if (close == std::string::npos || close == i + 1)
                return std::nullopt;
            PathStep step;
            step.isIndex = true;
            const char* begin = text.data() + i + 1;
            const char* end = text.data() + close;
            for (const char* p = begin; p != end; ++p) {
                if (*p < '0' || *p > '9')
                    return std::nullopt;
            }
            const auto result = std::from_chars(begin, end, step.index);
            if (result.ec != std::errc() || result.ptr != end)
                return std::nullopt;
            steps.push_back(std::move(step));
            i = close + 1;
        } else {
            if (!first) {
                if (text[i] != '.')
                    return std::nullopt;
                ++i;
            }
            const size_t stop = text.find_first_of(".[]", i);
            const size_t nameEnd = stop == std::string::npos ? text.size() : stop;
            if (nameEnd == i)
                return std::nullopt;
            PathStep step;
            step.name = text.substr(i, nameEnd - i);
            steps.push_back(std::move(step));
            i = nameEnd;
        }
        first = false;
    }
    if (steps.empty())
        return std::nullopt;
    return steps;
}

// The value the path names below root, or nullptr.
const Json* Locate(const Json& root, const QString& path)
{
    const auto steps = ParsePath(path);
    if (!steps)
        return nullptr;
    const Json* node = &root;
    for (const PathStep& step : *steps) {
        if (step.isIndex) {
            if (!node->is_array() || step.index >= node->size())
                return nullptr;
            node = &(*node)[step.index];
        } else {
            if (!node->is_object())
                return nullptr;
            const auto it = node->find(step.name);
            if (it == node->end())
                return nullptr;
            node = &*it;
        }
    }
    return node;
}

QString RealText(double value, int precision)
{
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
    if (result.ec != std::errc())
        return {};
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

int DecimalDigits(unsigned long long magnitude)
{
    int digits = 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++digits;
    }
    return digits;
}

int DecimalDigits(long long value)
{
    // The magnitude of the most negative value does not fit a long long, but does fit unsigned.
    const unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    return DecimalDigits(magnitude);
}

// Integral numbers of fewer than 16 digits are written exactly; longer ones, like every other
// number, with up to 15 significant digits (the precision a double carries reliably).
QString NumberValueText(const Json& value)
{
    constexpr int exactDigits = 16;
    constexpr int significantDigits = 15;
    if (value.is_number_unsigned()) {
        const auto v = value.get<Json::number_unsigned_t>();
        if (DecimalDigits(static_cast<unsigned long long>(v)) < exactDigits)
            return QString::number(v);
        return RealText(static_cast<double>(v), significantDigits);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<Json::number_integer_t>();
        if (DecimalDigits(static_cast<long long>(v)) < exactDigits)
            return QString::number(v);
        return RealText(static_cast<double>(v), significantDigits);
    }
    return RealText(value.get<Json::number_float_t>(), significantDigits);
}

QString ValueText(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::string: {
        const auto& s = value.get_ref<const Json::string_t&>();
        return text::GbkLossy(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return NumberValueText(value);
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("-1") : QStringLiteral("0");
    default:
        // null, objects and arrays have no text form here.
        return {};
    }
}

} // namespace

JsonDocument::JsonDocument() : m_root(std::make_unique<Root>(Root{Json::object()})) {}

JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;

bool JsonDocument::Parse(const QString& text)
{
    m_root.reset();
    try {
        const QByteArray utf8 = text.toUtf8();
        // nlohmann's parser keeps its nesting on the heap and lets a later duplicate member
        // replace an earlier one.
        Json value = Json::parse(utf8.constBegin(), utf8.constEnd(), nullptr, false);
        if (value.is_discarded() || value.is_null())
            return false;
        m_root = std::make_unique<Root>(Root{std::move(value)});
        return true;
    } catch (...) {
        m_root.reset();
        return false;
    }
}

int JsonDocument::Count(const QString& path) const
{
    if (!m_root)
        return 0;
    try {
        const Json* node = Locate(m_root->value, path);
        if (!node || !node->is_structured())
            return 0;
        return static_cast<int>(qMin<size_t>(node->size(), INT_MAX));
    } catch (...) {
        return 0;
    }
}

bool JsonDocument::IsArray(const QString& path) const
{
    if (!m_root)
        return false;
    try {
        const Json* node = Locate(m_root->value, path);
        return node && node->is_array();
    } catch (...) {
        return false;
    }
}

QString JsonDocument::ReadText(const QString& path) const
{
    if (!m_root)
        return {};
    try {
        const Json* node = Locate(m_root->value, path);
        return node ? ValueText(*node) : QString();
    } catch (...) {
        return {};
    }
}

} // namespace pelvanto::service
