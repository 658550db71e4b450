#pragma once
// Whether Claude Code is signed in, and with what: its "auth status" command.

#include <string>
#include <string_view>
#include <vector>

#include "agent/account.h"
#include "base/cancel.h"
#include "execx/execx.h"

namespace brellox::claude {

inline constexpr Duration kAuthStatusTimeout = std::chrono::seconds(20);

// Runs bin "auth" "status" with env through run (execx::Run when empty) and reads its output;
// a program that cannot be run gives "unknown". The exit status is not consulted.
agent::Auth AuthStatus(const Token& token, const execx::Func& run, const std::string& bin,
                       const std::vector<std::string>& env);

// "signed_in" for a plan sign-in ("claude.ai", "oauth_token"), "wrong_auth" for any other
// method, "signed_out" when not logged in, "unknown" for text that is not the JSON object.
agent::Auth ParseAuth(std::string_view out);

}  // namespace brellox::claude
