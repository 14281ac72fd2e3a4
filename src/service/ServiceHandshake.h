#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

namespace pelvanto {
struct ProgramState;
}
namespace pelvanto::platform {
class MessageBoxes;
class SystemClock;
} // namespace pelvanto::platform

namespace pelvanto::service {

class JsonDocument;
struct ServiceConfig;

// What the handshake may do to its surroundings besides returning its result.
struct HandshakeContext
{
    platform::MessageBoxes& boxes;
    platform::SystemClock& clock;
    std::function<void(const QString&)> setCaption;
};

// What one handshake learnt from the service, for the program record's service fields. It is
// made wherever the handshake runs and applied to the record on the thread that owns it.
struct HandshakeResult
{
    enum class AnsweredBy
    {
        None, // neither endpoint answered with an element
        Primary,
        Fallback
    };
    AnsweredBy answeredBy = AnsweredBy::None;
    QString fetchUrlTemplate; // the first non-empty main
    QStringList hostNames;    // every non-empty name, in the reply's order
    QString softwareName;     // the last element's software, even when empty
    // Primary: the first non-empty shoper. Fallback: the last element's shoper, even when empty.
    QString shoperValue;

    bool answered() const { return answeredBy != AnsweredBy::None; }
};

// The first exchange with the service: asks the primary endpoint, then the fallback endpoint
// when the primary reply yields no element. May change the caption, show the service's messages
// and set the clock; returns what it learnt. When neither endpoint answered with an element, the
// "无法启动" box has been shown and the caller ends the program.
// May run off the UI thread: it reads nothing but its arguments, and the context's boxes and
// caption setter then take the answer and the caption to the UI thread. The document is the
// caller's and holds the last reply afterwards.
HandshakeResult ServiceHandshake(const ServiceConfig& config, const QString& installationId,
                                 const QString& requestSignature, JsonDocument& document,
                                 HandshakeContext& context);

// Writes what a handshake learnt into FetchUrlTemplate, ServiceHostNames, ServiceHostCount,
// SoftwareName and ShoperValue of state: a fetch address already known stays, host names are
// appended, the software name is replaced; the primary's shoper fills an empty ShoperValue, the
// fallback's replaces it. Nothing changes when the handshake was not answered.
void ApplyHandshakeResult(const HandshakeResult& result, ProgramState& state);

// Reads the service's "year-month-day hours:minutes:seconds" local time (four-digit year, one- or
// two-digit other fields, "-" or "/" between the date parts). Invalid when the text is no such date.
QDateTime ParseServiceDateTime(const QString& text);

} // namespace pelvanto::service
