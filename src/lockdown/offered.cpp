/*
 * Turns a captured request body into flat lists of tool names, nested tool names and instruction
 * texts, then compares those lists with fixed allow and deny sets. ReadRequest parses the body and
 * sends the tool arrays it finds through the recursive walk, so top-level tools and those carried
 * by input items are named alike. Problems works on the resulting lists alone. A value of the
 * wrong type in a key that is read ends the reading with an error and no partial result.
 */
#include "lockdown/offered.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"

namespace brellox::lockdown {

const std::vector<std::string_view> kAllowedTools = {"functions.exec", "functions.wait"};
const std::vector<std::string_view> kAllowedNested = {"list_mcp_resource_templates",
                                                      "list_mcp_resources", "read_mcp_resource"};
// Keep the angle brackets: Problems searches for the whole string and cuts exactly one character
// off each end for its report.
const std::vector<std::string_view> kForbiddenBlocks = {
    "<skills_instructions>", "<multi_agent_role>", "<plugins_instructions>", "<apps_instructions>"};

namespace {

const RE2& heading() {
  static const RE2 re{std::string(kHeading)};  // compiled once; RE2 is safe to share
  return re;
}

bool among(const std::vector<std::string_view>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// A member of obj; absent and null both read as nothing.
const json* member(const json& obj, const char* key) {
  // The result points into obj, so it is good only while obj lives and is unchanged.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

Result<std::string> stringOf(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (v == nullptr) {
    return std::string();
  }
  if (!v->is_string()) {
    return Failf("request: {} is not a string", Quote(key));
  }
  return v->get<std::string>();
}

Result<const json*> arrayOf(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (v != nullptr && !v->is_array()) {
    return Failf("request: {} is not an array", Quote(key));
  }
  return v;
}

Result<void> walk(const json* tools, const std::string& prefix, Offered& out) {
  if (tools == nullptr) {
    return {};
  }
  for (const json& t : *tools) {
    if (!t.is_object() && !t.is_null()) {
      return Fail("request: a tool is not an object");
    }
    // A null entry becomes an empty object, so it is still listed, under an empty name. The inner
    // pointer below refers into this copy, which outlives the recursive call.
    const json tool = t.is_null() ? json::object() : t;
    BRELLOX_ASSIGN_OR_RETURN(std::string type, stringOf(tool, "type"));
    BRELLOX_ASSIGN_OR_RETURN(std::string name, stringOf(tool, "name"));
    BRELLOX_ASSIGN_OR_RETURN(std::string description, stringOf(tool, "description"));
    BRELLOX_ASSIGN_OR_RETURN(const json* inner, arrayOf(tool, "tools"));
    if (type == "namespace") {
      // The namespace's own name replaces any outer one.
      BRELLOX_TRY(walk(inner, name, out));
      continue;
    }
    std::string shown = name.empty() ? type : name;
    out.Tools.push_back(prefix.empty() ? shown : prefix + "." + shown);
    // Matched on the bare name, whatever the prefix or type. FindAndConsume moves rest past each
    // match, so headings are collected in order until none is left.
    if (name == "exec") {
      re2::StringPiece rest(description);
      std::string nested;
      while (RE2::FindAndConsume(&rest, heading(), &nested)) {
        out.Nested.push_back(nested);
      }
    }
  }
  return {};
}

}  // namespace

Result<Offered> ReadRequest(std::string_view body) {
  BRELLOX_ASSIGN_OR_RETURN(json req, ParseJSON(body));
  if (!req.is_object()) {
    return Fail("request: not a JSON object");
  }
  Offered out;
  BRELLOX_ASSIGN_OR_RETURN(const json* tools, arrayOf(req, "tools"));
  BRELLOX_TRY(walk(tools, "", out));
  BRELLOX_ASSIGN_OR_RETURN(const json* input, arrayOf(req, "input"));
  if (input != nullptr) {
    for (const json& item : *input) {
      if (item.is_null()) {
        continue;
      }
      if (!item.is_object()) {
        return Fail("request: an input item is not an object");
      }
      BRELLOX_ASSIGN_OR_RETURN(std::string type, stringOf(item, "type"));
      BRELLOX_ASSIGN_OR_RETURN(std::string role, stringOf(item, "role"));
      // Checked for each object item, so a malformed tools value fails the request even where the
      // item's type would leave it unread.
      BRELLOX_ASSIGN_OR_RETURN(const json* itemTools, arrayOf(item, "tools"));
      if (type == "additional_tools") {
        BRELLOX_TRY(walk(itemTools, "", out));
      }
      // Not an alternative to the branch above: a developer item with additional tools feeds both
      // lists, adding an empty text when it has no content.
      if (role == "developer" || role == "system") {
        // The content as JSON text, re-written compactly: an escaped "\u003c" form of a
        // block is found as well as a literal one.
        const json* content = member(item, "content");
        out.Instructions.push_back(content == nullptr ? "" : MarshalWire(*content));
      }
    }
  }
  BRELLOX_ASSIGN_OR_RETURN(std::string instructions, stringOf(req, "instructions"));
  if (!instructions.empty()) {
    out.Instructions.push_back(instructions);
  }
  return out;
}

std::vector<std::string> Problems(const Offered& o) {
  std::vector<std::string> out;
  bool wrapper = false;
  for (const auto& name : o.Tools) {
    if (!among(kAllowedTools, name)) {
      out.push_back("tool " + name);
    }
    wrapper = wrapper || name == kWrapper;
  }
  // Without this, a wrapper whose description gave no headings would pass, since the loop below
  // would have nothing to reject.
  if (wrapper && o.Nested.empty()) {
    out.push_back("the code-mode wrapper's tools could not be read");
  }
  for (const auto& name : o.Nested) {
    if (!among(kAllowedNested, name) && !HasPrefix(name, kServicePrefix)) {
      out.push_back("nested tool " + name);
    }
  }
  for (const auto& text : o.Instructions) {
    for (auto block : kForbiddenBlocks) {
      if (text.find(block) != std::string::npos) {
        // For "<apps_instructions>", 19 characters long, this takes 17 from index 1 and reports
        // "instructions apps_instructions".
        out.push_back("instructions " + std::string(block.substr(1, block.size() - 2)));
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brellox::lockdown
