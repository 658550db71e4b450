#include "install/release.h"

#include "base/json.h"
#include "base/text.h"

namespace brellox::install {

namespace {

// A string member; null or missing is empty, another type is an error (as a typed decoder
// would have it).
Result<std::string> stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Failf("{} is not a string", key);
  }
  return it->get<std::string>();
}

Result<claudeEntry> parseEntry(const json& v) {
  claudeEntry e;
  if (v.is_null()) {
    return e;
  }
  if (!v.is_object()) {
    return Fail("a platform entry is not an object");
  }
  BRELLOX_ASSIGN_OR_RETURN(e.binary, stringMember(v, "binary"));
  BRELLOX_ASSIGN_OR_RETURN(e.checksum, stringMember(v, "checksum"));
  if (auto it = v.find("size"); it != v.end() && !it->is_null()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      e.size = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      e.size = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      return Fail("size is not a 64-bit integer");
    }
  }
  return e;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The white-space separated fields of a line.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) {
      ++i;
    }
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) {
      ++i;
    }
    if (i > start) {
      out.emplace_back(line.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

Result<claudeManifest> parseClaudeManifest(std::string_view text) {
  BRELLOX_ASSIGN_OR_RETURN(json doc, ParseJSON(text));
  claudeManifest m;
  if (doc.is_null()) {
    return m;
  }
  if (!doc.is_object()) {
    return Fail("the manifest is not an object");
  }
  BRELLOX_ASSIGN_OR_RETURN(m.version, stringMember(doc, "version"));
  auto it = doc.find("platforms");
  if (it == doc.end() || it->is_null()) {
    return m;
  }
  if (!it->is_object()) {
    return Fail("platforms is not an object");
  }
  for (const auto& [key, v] : it->items()) {
    BRELLOX_ASSIGN_OR_RETURN(claudeEntry e, parseEntry(v));
    m.platforms[key] = std::move(e);
  }
  return m;
}

std::optional<claudeEntry> usableEntry(const claudeManifest& m, std::string_view version,
                                       std::string_view key) {
  if (m.version != version) {
    return std::nullopt;
  }
  auto it = m.platforms.find(std::string(key));
  if (it == m.platforms.end()) {
    return std::nullopt;
  }
  const claudeEntry& e = it->second;
  // The name ends up in a URL and as a file of the staging folder: one plain name only, on
  // every system.
  bool plain = !e.binary.empty() && e.binary != "." && e.binary != ".." &&
               e.binary.find_first_of("/\\") == std::string::npos;
  if (!plain || e.checksum.size() != 64) {
    return std::nullopt;
  }
  return e;
}

std::optional<std::string> claudePlatform(std::string_view goos, std::string_view goarch) {
  std::string os;
  if (goos == "darwin" || goos == "linux") {
    os = goos;
  } else if (goos == "windows") {
    os = "win32";
  } else {
    return std::nullopt;
  }
  if (goarch == "amd64") {
    return os + "-x64";
  }
  if (goarch == "arm64") {
    return os + "-arm64";
  }
  return std::nullopt;
}

std::optional<std::string> codexTarget(std::string_view goos, std::string_view goarch) {
  static const std::map<std::string, std::string, std::less<>> targets = {
      {"linux/amd64", "x86_64-unknown-linux-musl"}, {"linux/arm64", "aarch64-unknown-linux-musl"},
      {"darwin/amd64", "x86_64-apple-darwin"},      {"darwin/arm64", "aarch64-apple-darwin"},
      {"windows/amd64", "x86_64-pc-windows-msvc"},  {"windows/arm64", "aarch64-pc-windows-msvc"},
  };
  auto it = targets.find(std::string(goos) + "/" + std::string(goarch));
  if (it == targets.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::string codexAsset(std::string_view triple) {
  return "codex-package-" + std::string(triple) + ".tar.gz";
}

std::vector<std::string> sumsDigests(std::string_view text, std::string_view asset) {
  std::vector<std::string> out;
  for (const std::string& line : Split(text, "\n")) {
    std::vector<std::string> f = fields(line);
    if (f.size() != 2) {
      continue;
    }
    std::string_view name = f[1];
    if (HasPrefix(name, "*")) {
      name.remove_prefix(1);
    }
    if (name == asset && f[0].size() == 64) {
      out.push_back(ToLower(f[0]));
    }
  }
  return out;
}

Result<std::vector<std::string>> metadataDigests(std::string_view text, std::string_view asset) {
  BRELLOX_ASSIGN_OR_RETURN(json doc, ParseJSON(text));
  std::vector<std::string> out;
  if (doc.is_null()) {
    return out;
  }
  if (!doc.is_object()) {
    return Fail("the release metadata is not an object");
  }
  auto it = doc.find("assets");
  if (it == doc.end() || it->is_null()) {
    return out;
  }
  if (!it->is_array()) {
    return Fail("assets is not an array");
  }
  for (const json& a : *it) {
    if (a.is_null()) {
      continue;
    }
    if (!a.is_object()) {
      return Fail("an asset is not an object");
    }
    BRELLOX_ASSIGN_OR_RETURN(std::string name, stringMember(a, "name"));
    BRELLOX_ASSIGN_OR_RETURN(std::string digest, stringMember(a, "digest"));
    if (name == asset && digest.size() == 71 && HasPrefix(digest, "sha256:")) {
      out.push_back(ToLower(std::string_view(digest).substr(7)));
    }
  }
  return out;
}

}  // namespace brellox::install
