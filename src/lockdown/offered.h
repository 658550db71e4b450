#pragma once
// What a captured Codex model request offers the model, and what in it breaks the lockdown.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brellox::lockdown {

// The tools, the code-mode wrapper's nested tools and the instruction texts of one request.
struct Offered {
  std::vector<std::string> Tools{};         // "namespace.name" inside a namespace, in order
  std::vector<std::string> Nested{};        // headings of the "exec" tool's description
  std::vector<std::string> Instructions{};  // developer/system contents (as JSON) and
                                            // the top-level instructions
};

// The top-level tools a locked-down Codex may offer: the code-mode wrapper and its wait.
inline constexpr std::string_view kWrapper = "functions.exec";
extern const std::vector<std::string_view> kAllowedTools;
// The nested tools it may list besides the service's own ("mcp__brellox__..." names).
extern const std::vector<std::string_view> kAllowedNested;
inline constexpr std::string_view kServicePrefix = "mcp__brellox__";
// Instruction blocks that only appear when skills, agents, plugins or apps are switched on.
extern const std::vector<std::string_view> kForbiddenBlocks;
// A nested tool in the wrapper's description: a "### `name`" heading line.
inline constexpr std::string_view kHeading = "(?m)^### `([^`]+)`";

// Reads a captured Responses request body (unknown keys are ignored; a value of the wrong
// type is an error, as a malformed body is).
[[nodiscard]] Result<Offered> ReadRequest(std::string_view body);

// The problems found, sorted in byte order with duplicates kept; empty means acceptable.
std::vector<std::string> Problems(const Offered& o);

}  // namespace brellox::lockdown
