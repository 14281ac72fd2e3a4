#pragma once

#include <QString>

namespace pelvanto::browser::scraping {

// The facts read from one marketplace page. A fact whose found-flag is clear is empty.
struct ShopPageFacts
{
    // The page belongs to a Tmall shop: nothing is filled from it and the timer is not re-armed.
    bool tmall = false;
    QString keeper; // the keeper's Wangwang account shown on the page; empty when absent
    QString itemCount;
    bool countFound = false;
    QString shopName;
    bool nameFound = false;
    QString protection;
    bool protectionFound = false;

    bool allFound() const { return countFound && nameFound && protectionFound; }
};

// Reads the facts from a page text in its CR LF form (see BrowserDocument). The page layout is
// recognised by marker texts, found whatever the case of their Latin letters; the facts are the
// values of lazy patterns, matched case-sensitively. A marker present whose pattern does not match
// leaves its fact not found. tmallDomain: TmallDomainName.
//
// Time is linear in the text's length whatever the text holds. Safe on any thread.
ShopPageFacts ReadShopPageFacts(const QString& pageText, const QString& tmallDomain);

// Whether a keeper account shown on a page is the remembered one: both non-empty and the same
// text apart from the case of ASCII Latin letters (other scripts compare exactly).
bool SameAccount(const QString& shown, const QString& remembered);

} // namespace pelvanto::browser::scraping
