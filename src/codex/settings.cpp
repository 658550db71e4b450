#include "codex/settings.h"

#include <algorithm>

#include <fmt/format.h>

namespace brellox::codex {

const std::vector<std::string_view> kOffFeatures = {
    "shell_tool",
    "unified_exec",
    "view_image",
    "apps",
    "plugins",
    "hooks",
    "computer_use",
    "browser_use",
    "browser_use_external",
    "browser_use_full_cdp_access",
    "multi_agent",
    "multi_agent_v2",
    "image_generation",
    "sleep_tool",
    "goals",
    "memories",
    "skill_search",
    "tool_suggest",
    "in_app_browser",
    "remote_plugin",
    "plugin_sharing",
    "skill_mcp_dependency_install",
    "standalone_web_search",
};

namespace {

// The lockdown, in order: the one source of both the "-c" overrides and the thread's
// configuration, so that the two cannot drift apart. Every value is false or a string.
std::vector<std::pair<std::string, json>> lockdown() {
  std::vector<std::pair<std::string, json>> out = {
      {"check_for_update_on_startup", false},
      {"approval_policy", "never"},
      {"sandbox_mode", "read-only"},
      {"web_search", "disabled"},
      {"skills.include_instructions", false},
      {"skills.bundled.enabled", false},
      {"tools.experimental_request_user_input.enabled", false},
      {"tools.update_plan.enabled", false},
      {"shell_environment_policy.inherit", "none"},
      {"history.persistence", "none"},
      {"analytics.enabled", false},
  };
  for (auto name : kOffFeatures) {
    out.emplace_back("features." + std::string(name), false);
  }
  return out;
}

std::string tomlValue(const json& v) {
  if (v.is_boolean()) {
    return v.get<bool>() ? "true" : "false";
  }
  return tomlString(v.get<std::string>());
}

}  // namespace

std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        // TOML takes the other control characters only as \uXXXX. Left raw, they make the
        // value no TOML at all, and codex then reads the whole text, quotes and all, as a bare
        // string.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

std::vector<kv> settings(std::string_view catalogPath) {
  std::vector<kv> out;
  for (const auto& [key, value] : lockdown()) {
    out.push_back({key, tomlValue(value)});
  }
  if (!catalogPath.empty()) {
    out.push_back({"model_catalog_json", tomlString(catalogPath)});
  }
  return out;
}

std::vector<std::string> Flags(std::string_view catalogPath) {
  std::vector<std::string> out;
  for (const auto& s : settings(catalogPath)) {
    out.push_back("-c");
    out.push_back(s.key + "=" + s.toml);
  }
  return out;
}

json ThreadConfig(std::string_view mcpURL, const Headers& headers,
                  const std::vector<std::string>& others) {
  json cfg = json::object();
  for (const auto& [key, value] : lockdown()) {
    std::string pointer = "/" + key;
    std::replace(pointer.begin(), pointer.end(), '.', '/');
    cfg[json::json_pointer(pointer)] = value;
  }
  // The thread's table is merged into the one of the CLI's own configuration, not put in its
  // place, so each server declared there is switched off by name.
  json servers = json::object();
  for (const auto& name : others) {
    servers[name] = {{"enabled", false}};
  }
  if (!mcpURL.empty()) {
    json brellox = {{"url", mcpURL}, {"default_tools_approval_mode", "approve"}};
    if (!headers.empty()) {
      json h = json::object();
      for (const auto& [k, v] : headers) {
        h[k] = v;
      }
      brellox["http_headers"] = std::move(h);
    }
    servers["brellox"] = std::move(brellox);
  }
  if (!servers.empty()) {
    cfg["mcp_servers"] = std::move(servers);
  }
  return cfg;
}

}  // namespace brellox::codex
