#pragma once

#include <QString>

#include <memory>

class QWebEngineProfile;

namespace pelvanto::browser {

// The profile the three browser boxes share. Cookies that a site asks to keep, local storage and
// the HTTP cache live in directory and survive restarts, so logins to the back office and the
// marketplace last as they do in a desktop browser; session cookies end with the program. An
// empty directory gives a profile kept in memory only.
std::unique_ptr<QWebEngineProfile> MakeSharedProfile(const QString& directory);

} // namespace pelvanto::browser
