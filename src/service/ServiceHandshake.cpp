/*
 * Asks one endpoint and then, if needed, another for the service's start-up data and turns the
 * JSON reply into a HandshakeResult. Each pass builds the signed address, sends it, parses the
 * cleaned text into the caller's document and walks the elements of its data member. Boxes,
 * caption and clock are used during that walk, while the program state is touched only later, when
 * ApplyHandshakeResult copies the result into it.
 */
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

// One pass over one endpoint; fills result from its elements. Returns the number of elements.
int HandshakePass(const ServiceConfig& config, const QString& host, bool fallback,
                  const QString& installationId, const QString& requestSignature, HandshakeResult& result,
                  JsonDocument& document, HandshakeContext& context)
{
    // requestSignature starts with its own ampersand, so it joins the query straight after the
    // installation id.
    const QString url =
        config.scheme + QStringLiteral("://") + host + HandshakePath + installationId + requestSignature;
    HttpExchange exchange;
    exchange.caInfoPath = config.caInfoPath;
    exchange.connectTimeoutMs = config.connectTimeoutMs;
    exchange.totalTimeoutMs = config.totalTimeoutMs;
    exchange.maxBodyBytes = config.maxReplyBytes;
    exchange.recodeUtf8 = false; // the reply is UTF-8 whatever it announces; decoded once below
    const QByteArray body = HttpRequest(text::UnicodeToGbk(url), exchange);

    // Parse drops the previous root even when it fails, so an empty or unreadable body counts 0
    // elements below and leads ServiceHandshake on to the fallback.
    if (!document.Parse(HandshakeReplyText(body)) && exchange.completed)
        qCWarning(lcService) << "Handshake reply of" << host << "is not JSON:" << body.size() << "bytes";
    const int count = document.Count(QStringLiteral("data"));
    if (count == 0)
        qCWarning(lcService) << "Handshake reply of" << host << "holds no data element";
    // Both live across elements, since a time and a message may come in different ones. If element
    // 0 brings now_time and msg and element 2 another msg, two boxes appear, both offering the
    // time of element 0.
    QString nowTime;
    QString message;
    for (int i = 0; i < count; ++i) {
        const QString p = QStringLiteral("data[") + text::NumberText(double(i)) + QLatin1Char(']');
        auto read = [&](const char* member) {
            return document.ReadText(p + QLatin1Char('.') + QLatin1String(member));
        };
        if (nowTime.isEmpty())
            nowTime = read("now_time");
        if (result.fetchUrlTemplate.isEmpty())
            result.fetchUrlTemplate = read("main");
        const QString name = read("name");
        if (message.isEmpty())
            message = read("msg");
        result.softwareName = read("software");
        if (fallback || result.shoperValue.isEmpty())
            result.shoperValue = read("shoper");
        // An empty name leaves the caption of an earlier element standing, though softwareName
        // itself has become empty.
        if (!result.softwareName.isEmpty() && context.setCaption)
            context.setCaption(CaptionFor(result.softwareName));
        if (!name.isEmpty())
            result.hostNames.append(name);
        if (!nowTime.isEmpty() && !message.isEmpty()) {
            // Emptying message lets a later element supply the next one; nowTime stays, so that
            // one needs no time of its own.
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

HandshakeResult ServiceHandshake(const ServiceConfig& config, const QString& installationId,
                                 const QString& requestSignature, JsonDocument& document,
                                 HandshakeContext& context)
{
    // A pass that yields no element learns nothing, so the fallback starts from an empty result.
    HandshakeResult result;
    // The number of elements decides, not their content: a single element with no known member
    // still counts as an answer, and the fallback is not asked.
    if (HandshakePass(config, config.primaryHost, false, installationId, requestSignature, result, document,
                      context) > 0) {
        result.answeredBy = HandshakeResult::AnsweredBy::Primary;
        return result;
    }
    if (HandshakePass(config, config.fallbackHost, true, installationId, requestSignature, result, document,
                      context) > 0) {
        result.answeredBy = HandshakeResult::AnsweredBy::Fallback;
        return result;
    }
    context.boxes.ask(QStringLiteral("无法启动"), QStringLiteral("启动软件失败，请联系系统管理员"),
                      Buttons::Ok);
    return result;
}

void ApplyHandshakeResult(const HandshakeResult& result, ProgramState& state)
{
    if (!result.answered())
        return;
    if (state.FetchUrlTemplate.isEmpty())
        state.FetchUrlTemplate = result.fetchUrlTemplate;
    state.ServiceHostNames.append(result.hostNames);
    // Raised by what was appended, not set to the list's size: a count of 2 and three new names
    // give 5.
    state.ServiceHostCount += int(result.hostNames.size());
    state.SoftwareName = result.softwareName;
    if (result.answeredBy == HandshakeResult::AnsweredBy::Fallback || state.ShoperValue.isEmpty())
        state.ShoperValue = result.shoperValue;
}

} // namespace pelvanto::service
