#pragma once

namespace pelvanto::shopservice {

// The protocol's two paths, as the program asks for them and the handshake names them.
inline constexpr char FetchRoute[] = "/newtaobao/get.php";
inline constexpr char HandshakeRoute[] = "/newtaobao/admin/domain5.8.php";

} // namespace pelvanto::shopservice
