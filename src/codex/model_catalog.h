#pragma once
// Codex's own model catalog, patched so that no model brings tools or instructions of its own;
// the app-server reads the patched copy from the file the overrides name.

#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "execx/execx.h"

namespace brellox::codex {

inline constexpr Duration kDebugModelsLimit = std::chrono::seconds(30);

// Runs "<program> debug models" and returns its catalog patched by PatchCatalog.
[[nodiscard]] Result<std::string> CatalogFrom(const Token& token, const execx::Func& exec,
                                              const std::string& program,
                                              const std::vector<std::string>& env);
// The catalog with the forced keys set in every model; every other byte of meaning, numbers
// included, is kept exactly as written. Ends with a line feed.
[[nodiscard]] Result<std::string> PatchCatalog(std::string_view catalog);

}  // namespace brellox::codex
