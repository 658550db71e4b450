#pragma once
// The lockdown of codex: the "-c" overrides the app-server starts with and the configuration
// sent with every new thread (the patched model catalog is in model_catalog.h). Both switch off
// every built-in tool and feature that could act on the machine or the network, and declare the
// service's MCP server, "brellox", with its tools approved in advance.

#include <string>
#include <string_view>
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

// The overrides for an MCP URL and a catalog file (each left out when empty).
std::vector<kv> settings(std::string_view mcpURL, std::string_view catalogPath);
// "-c" and key=value for each override, in order.
std::vector<std::string> Flags(std::string_view mcpURL, std::string_view catalogPath);
// A TOML basic string.
std::string tomlString(std::string_view text);
// The "config" object of "thread/start".
json ThreadConfig(std::string_view mcpURL);

}  // namespace brellox::codex
