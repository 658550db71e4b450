#pragma once
// The vendors' release documents: the Claude Code release manifest, and the Codex checksum file
// and release metadata. Pure parsing, so each can be fuzzed on its own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brellox::install {

// One platform of a Claude Code release manifest.
struct claudeEntry {
  std::string binary;    // file name of the program, the last part of its URL
  std::string checksum;  // SHA-256 as hex
  int64_t size = 0;
};

struct claudeManifest {
  std::string version;
  std::map<std::string, claudeEntry> platforms;
};

// A manifest from JSON text; keys not named above are ignored, and a member of the wrong type
// counts as absent.
[[nodiscard]] Result<claudeManifest> parseClaudeManifest(std::string_view text);

// The manifest's entry for key when it is usable for version: same version, a plain file name,
// a 64-character checksum.
std::optional<claudeEntry> usableEntry(const claudeManifest& m, std::string_view version,
                                       std::string_view key);

// "win32-x64"-style keys and Codex target triples for a system and processor; none outside the
// vendors' tables.
std::optional<std::string> claudePlatform(std::string_view goos, std::string_view goarch);
std::optional<std::string> codexTarget(std::string_view goos, std::string_view goarch);
// "codex-package-" + triple + ".tar.gz".
std::string codexAsset(std::string_view triple);

// The digests, in lower case, of the lines of a checksum file that name asset.
std::vector<std::string> sumsDigests(std::string_view text, std::string_view asset);
// The digests, in lower case, of the release metadata's assets named asset.
[[nodiscard]] Result<std::vector<std::string>> metadataDigests(std::string_view text,
                                                               std::string_view asset);

}  // namespace brellox::install
