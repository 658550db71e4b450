#pragma once
// The catalog shared with the extension: providers, states and error codes, built into the
// program and parsed once on first use.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brellox::catalog {

struct Versions {
  std::string min;
  std::string pinned;
};

struct Provider {
  std::string id;
  std::string kind;
  std::string label;
  std::string description;
  std::string billing;
  std::string cli;
  std::string cliName;
  std::string account;
  std::vector<std::string> capabilities;
  std::vector<std::string> os;
  Versions versions;
  std::string brew;
  std::optional<std::string> winget;  // absent: no package exists
  std::string manual;
};

struct ErrorInfo {
  bool retryable = false;
  std::string message;
};

struct Catalog {
  int64_t version = 0;
  int64_t protocol = 0;
  std::string minExtensionVersion;
  std::string minCompanionVersion;
  std::vector<Provider> providers;
  std::vector<std::string> states;
  std::map<std::string, ErrorInfo> errors;

  // The first local CLI provider whose cli is name exactly.
  std::optional<Provider> CLI(std::string_view name) const;
  // The cli names of the local CLI providers, in document order.
  std::vector<std::string> CLIs() const;
  std::optional<ErrorInfo> Error(std::string_view code) const;
};

// The one parsed built-in catalog. An invalid built-in document is a fault of the build: every
// call then throws std::logic_error("catalog.json is invalid: ...").
const Catalog& Get();

// Parses a catalog document; keys the model does not define are ignored.
Result<Catalog> Parse(std::string_view document);

// The built-in document's text.
std::string_view Document();

}  // namespace brellox::catalog
