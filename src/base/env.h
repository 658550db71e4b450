#pragma once
// The companion's own environment, read as UTF-8 text on every system.

#include <optional>
#include <string>
#include <string_view>

namespace brellox {

// The value of the variable name, or none when it is not set. On Windows the environment is
// read as UTF-16: getenv gives it in the ANSI code page, which mangles a profile folder such as
// "C:\Users\Zoë" whenever that code page cannot spell it. Names are matched as the system
// matches them (regardless of letter case on Windows).
std::optional<std::string> LookupEnv(std::string_view name);

}  // namespace brellox
