#pragma once

#include <cstdint>

namespace Plexo {

// The object browser's session cookie and request parameters.
inline constexpr char DEBUG_SESSION_COOKIE[] = "quandrel_debug_session";
inline constexpr char BROWSER_MOID_PARAMETER[] = "moid";
inline constexpr char BROWSER_PATH_PARAMETER[] = "doPath";
inline constexpr char BROWSER_METHOD_PARAMETER[] = "method";
inline constexpr char BROWSER_PANDL_PARAMETER[] = "pandl";
inline constexpr char BROWSER_LOGOUT_PARAMETER[] = "logout";
inline constexpr char BROWSER_LOGOUT_FINISH_PARAMETER[] = "logout/finish";

// The release selector's log labels of its two requests.
inline constexpr char SELECT_RELEASE_LABEL[] = "Select release";
inline constexpr char SELECT_CAPABILITIES_LABEL[] = "Select capabilities";

// The namespace index of the host API package "zeb": -1 until the type
// system is ready (and when it has no such package).
int32_t GetHostApiNamespaceIndex();

} // namespace Plexo
