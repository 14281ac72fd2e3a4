#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The titles the Wangwang and Qianniu clients give their windows, and the logged-in account each
// one names. Pure functions; any thread.
namespace pelvanto::wangwang {

// A title is read into a buffer of 255 bytes in code page 936: at most this many GBK bytes of it
// are examined (a two-byte character cut by the limit is left out).
inline constexpr int MaxTitleGbkBytes = 254;

// The account a window title names: the first title rule whose marker occurs in
// "旺旺=" + title + "-旺旺结束" (marker search ignoring letter case) decides, and the account is
// group 1 of its pattern's first match. nullopt when no marker occurs. The account may be empty.
std::optional<QString> AccountFromTitle(const QString& title);

// The accounts of the given titles in title order, one per matching title; duplicates are kept.
QStringList AccountsFromTitles(const QStringList& titles);

} // namespace pelvanto::wangwang
