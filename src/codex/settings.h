#pragma once
// The lockdown of codex: the "-c" overrides the app-server starts with and the configuration
// sent with every new thread (the patched model catalog is in model_catalog.h), both made from
// one list. They switch off every built-in tool and feature that could act on the machine or
// the network. The service's MCP server, "brellox", with its tools approved in advance, is
// declared in the thread's configuration only: its URL and credential travel over the
// app-server's pipe, never on a command line another local user can read.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace brellox::codex {

// One override: a dotted TOML key and its value, already written as a TOML literal.
struct kv {
  std::string key;
  std::string toml;
  bool operator==(const kv&) const = default;
};

// The features switched off, in order.
extern const std::vector<std::string_view> kOffFeatures;

// The lockdown as overrides, then the catalog file (left out when empty).
std::vector<kv> settings(std::string_view catalogPath);
// "-c" and key=value for each override, in order.
std::vector<std::string> Flags(std::string_view catalogPath);
// A TOML basic string: quote, backslash and every control character escaped.
std::string tomlString(std::string_view text);
using Headers = std::vector<std::pair<std::string, std::string>>;

// The "config" object of "thread/start": the lockdown, the service's server at mcpURL (none
// when empty) sending headers on every request, and every server of others switched off (the
// names the CLI's own configuration declares).
json ThreadConfig(std::string_view mcpURL, const Headers& headers = {},
                  const std::vector<std::string>& others = {});

}  // namespace brellox::codex
