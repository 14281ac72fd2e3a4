#include "service/ServiceHandshake.h"

#include "core/Caption.h"
#include "core/ProgramState.h"
#include "platform/MessageBoxes.h"
#include "platform/SystemClock.h"
#include "service/HttpRequest.h"
#include "service/JsonDocument.h"
#include "service/ServiceConfig.h"
#include "service/ServiceLog.h"
#include "service/ServiceReply.h"
#include "text/TextCodec.h"
#include "text/StoreValues.h"

namespace pelvanto::service {
namespace {

const QString HandshakePath = QStringLiteral("/newtaobao/admin/domain5.8.php?ym=");
const QString MessageCaption = QStringLiteral("系统异常");

using Answer = platform::MessageBoxes::Answer;
using Buttons = platform::MessageBoxes::Buttons;

// One pass over one endpoint. Returns the number of elements processed.
int HandshakePass(const ServiceConfig& config, const QString& host, bool fallback, ProgramState& state,
                  JsonDocument& document, HandshakeContext& context)
{
    const QString url = config.scheme + QStringLiteral("://") + host + HandshakePath + state.InstallationId +
                        state.RequestSignature;
    HttpExchange exchange;
    exchange.caInfoPath = config.caInfoPath;
    exchange.connectTimeoutMs = config.connectTimeoutMs;
    exchange.totalTimeoutMs = config.totalTimeoutMs;
    exchange.maxBodyBytes = config.maxReplyBytes;
    exchange.recodeUtf8 = false; // the reply is UTF-8 whatever it announces; decoded once below
    const QByteArray body = HttpRequest(text::UnicodeToGbk(url), exchange);

    if (!document.Parse(HandshakeReplyText(body)) && exchange.completed)
        qCWarning(lcService) << "Handshake reply of" << host << "is not JSON:" << body.size() << "bytes";
    const int count = document.Count(QStringLiteral("data"));
    if (count == 0)
        qCWarning(lcService) << "Handshake reply of" << host << "holds no data element";
    QString nowTime;
    QString message;
    for (int i = 0; i < count; ++i) {
        const QString p = QStringLiteral("data[") + text::NumberText(double(i)) + QLatin1Char(']');
        auto read = [&](const char* member) {
            return document.ReadText(p + QLatin1Char('.') + QLatin1String(member));
        };
        if (nowTime.isEmpty())
            nowTime = read("now_time");
        if (state.FetchUrlTemplate.isEmpty())
            state.FetchUrlTemplate = read("main");
        const QString name = read("name");
        if (message.isEmpty())
            message = read("msg");
        state.SoftwareName = read("software");
        if (fallback || state.ShoperValue.isEmpty())
            state.ShoperValue = read("shoper");
        if (!state.SoftwareName.isEmpty() && context.setCaption)
            context.setCaption(CaptionFor(state.SoftwareName));
        if (!name.isEmpty()) {
            state.ServiceHostNames.append(name);
            ++state.ServiceHostCount;
        }
        if (!nowTime.isEmpty() && !message.isEmpty()) {
            const QString shown = message;
            message.clear();
            if (context.boxes.ask(MessageCaption, shown, Buttons::YesNo) == Answer::Yes)
                context.clock.setLocalTime(ParseServiceDateTime(nowTime)); // a refusal is ignored
        }
    }
    return count;
}

} // namespace

QDateTime ParseServiceDateTime(const QString& text)
{
    // The service writes its time the way the local database reads dates.
    return text::ReadJetDateTime(text).value_or(QDateTime());
}

bool ServiceHandshake(const ServiceConfig& config, ProgramState& state, JsonDocument& document,
                      HandshakeContext& context)
{
    if (HandshakePass(config, config.primaryHost, false, state, document, context) > 0)
        return true;
    if (HandshakePass(config, config.fallbackHost, true, state, document, context) > 0)
        return true;
    context.boxes.ask(QStringLiteral("无法启动"), QStringLiteral("启动软件失败，请联系系统管理员"),
                      Buttons::Ok);
    return false;
}

} // namespace pelvanto::service
