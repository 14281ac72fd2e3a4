// Feeds an arbitrary window title to the account-title rules. The first byte chooses how the rest
// becomes text: UTF-8 (as a title read from X11 arrives) or raw UTF-16 code units (lone
// surrogates included, as a Windows title may hold).

#include "FuzzCheck.h"
#include "FuzzText.h"

#include "text/TextCodec.h"
#include "wangwang/AccountRules.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

using namespace pelvanto;

namespace {

void CheckTitle(const QString& title)
{
    const std::optional<QString> account = wangwang::AccountFromTitle(title);

    // Only the title's first bytes are looked at, so the part examined names the same account as
    // the whole title. The list form keeps title order and duplicates, and leaves out titles
    // that name no account.
    const QString examined = text::GbkMid(title, 1, wangwang::MaxTitleGbkBytes);
    PELVANTO_FUZZ_CHECK(text::GbkLength(examined) <= wangwang::MaxTitleGbkBytes);
    const QStringList accounts = wangwang::AccountsFromTitles({examined, title});
    PELVANTO_FUZZ_CHECK(account ? accounts == QStringList({*account, *account}) : accounts.isEmpty());

    if (!account)
        return;
    // The account is text of the examined title (or of the wrapping around it).
    PELVANTO_FUZZ_CHECK(account->size() <= examined.size() + 10);
    if (examined.isValidUtf16()) {
        const QString wrapped = QStringLiteral("旺旺=") + examined + QStringLiteral("-旺旺结束");
        PELVANTO_FUZZ_CHECK(wrapped.contains(*account));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CheckTitle(FuzzText(data + 1, size - 1, (data[0] & 1) != 0));
    return 0;
}
