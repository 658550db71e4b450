#pragma once
// The environment a CLI child gets. It never inherits the companion's: a short list of system
// variables, its configuration-folder variable and a few settings, with every variable that
// could send it to another account, provider or proxy left out.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellox::proc {

// Where ChildEnv takes the companion's side from.
struct Host {
  std::string OS;  // "windows" or another system name; empty: this build's own
  // The companion's variable, or nothing when unset; empty: the process environment.
  std::function<std::optional<std::string>(std::string_view name)> Getenv;
};

// The child's environment ("NAME=value" entries) for a CLI whose program is in pathDir, with
// configVar=configValue, the extra entries that Forbidden lets through, and tempDir as its
// temporary folder (empty: the companion's own). Entries with an empty value are left out.
std::vector<std::string> ChildEnv(std::string_view pathDir, std::string_view configVar,
                                  std::string_view configValue,
                                  const std::vector<std::string>& extra, std::string_view tempDir,
                                  const Host& host = {});

// True when the entry's name (before the first "="), in any letter case, is a provider, cloud
// or proxy variable.
bool Forbidden(std::string_view entry);

std::string joinNonEmpty(std::string_view sep, std::initializer_list<std::string_view> parts);

namespace os {
std::optional<std::string> lookupEnv(std::string_view name);
}  // namespace os

}  // namespace brellox::proc
