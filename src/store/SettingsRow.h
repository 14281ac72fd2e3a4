#pragma once

#include <QString>

#include <array>

namespace pelvanto::store {

// The settings row of cofing in column order: zdjcz, zmb, zclsj, zts, zbcf, zsjts, zsfbc, tdjcz,
// tmb, tjczx, tjchqc.
using SettingsRow = std::array<QString, 11>;

} // namespace pelvanto::store
