#pragma once

#include <QDateTime>
#include <QString>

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

// What the handshake may do to its surroundings besides ProgramState.
struct HandshakeContext
{
    platform::MessageBoxes& boxes;
    platform::SystemClock& clock;
    std::function<void(const QString&)> setCaption;
};

// The first exchange with the service: asks the primary endpoint, then the fallback endpoint
// when the primary reply yields no element. Fills FetchUrlTemplate, ServiceHostNames,
// ServiceHostCount, SoftwareName and ShoperValue of state, may change the caption, show the
// service's messages and set the clock. Returns false when neither endpoint answered with an
// element; the "无法启动" box has then been shown and the caller ends the program.
// May run off the UI thread: the context's boxes and caption setter then take the answer and the
// caption to the UI thread. The document is the caller's and holds the last reply afterwards.
bool ServiceHandshake(const ServiceConfig& config, ProgramState& state, JsonDocument& document,
                      HandshakeContext& context);

// Reads the service's "year-month-day hours:minutes:seconds" local time (four-digit year, one- or
// two-digit other fields, "-" or "/" between the date parts). Invalid when the text is no such date.
QDateTime ParseServiceDateTime(const QString& text);

} // namespace pelvanto::service
