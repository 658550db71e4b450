#pragma once
// What the relay accepts from a turn request before it starts: the service's MCP endpoint and
// the shape of the caller's bearer token.

#include <string_view>

#include "base/error.h"

namespace brellox::mcpproxy {

// The service's own domain, a build setting (BRELLOX_MCP_DOMAIN). The MCP endpoint must be on
// it or on a name below it.
std::string_view DefaultDomain();

// Nothing when url may be used as the MCP endpoint, else "mcp url is not allowed": https on
// domain or a subdomain of it (port 443 or none), or, while BRELLOX_COMPANION_DEV is "1" (read
// at every call), http on "localhost" with an explicit port. Never user information or a
// fragment. Path and query are not checked.
[[nodiscard]] Result<void> ValidateURL(std::string_view url,
                                       std::string_view domain = DefaultDomain());

// At most 8192 bytes of three dot-separated parts of at least four [A-Za-z0-9_-] each.
bool IsBrelloxToken(std::string_view token);

}  // namespace brellox::mcpproxy
