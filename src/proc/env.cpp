/*
 * Builds a child's environment from nothing: ChildEnv picks the Windows or POSIX base list, adds
 * the configuration variable, then appends the extra entries that Forbidden does not bar. Builder
 * collects the entries and looks names up through the Host or the process environment. The result
 * keeps the order of the calls and duplicates are not merged, so an extra that names a base
 * variable gives two entries.
 */
#include "proc/env.h"

#include <array>

#include "base/platform.h"

namespace brellox::proc {

namespace {

// Kept in upper case because Forbidden raises the name before comparing. Full names act as
// prefixes too, so HTTP_PROXY also bars HTTP_PROXY_EXTRA.
constexpr std::array<std::string_view, 10> kForbiddenPrefixes = {
    "ANTHROPIC_", "OPENAI_",    "CLAUDE_CODE_USE_", "AWS_",      "GOOGLE_",
    "AZURE_",     "HTTP_PROXY", "HTTPS_PROXY",      "ALL_PROXY", "NO_PROXY",
};

constexpr std::string_view kPosixPath = "/usr/local/bin:/usr/bin:/bin";

std::string_view firstNonEmpty(std::string_view a, std::string_view b) {
  return a.empty() ? b : a;
}

class Builder {
 public:
  explicit Builder(const Host& host) : host_(host) {}

  // Unset and empty both come back as "", which add then drops.
  std::string get(std::string_view name) const {
    auto v = host_.Getenv ? host_.Getenv(name) : os::lookupEnv(name);
    return v.value_or("");
  }
  void add(std::string_view name, std::string_view value) {
    if (!value.empty()) {
      out.push_back(std::string(name) + "=" + std::string(value));
    }
  }
  void pass(std::string_view name) { add(name, get(name)); }

  std::vector<std::string> out;

 private:
  // Held by reference, so the Host must outlive the Builder.
  const Host& host_;
};

// "C:\Windows" and "System32" joined the Windows way, whatever system this runs on.
std::string windowsJoin(std::string_view root, std::string_view leaf) {
  // "C:\" becomes "C:" and joins to "C:\System32" without a doubled separator.
  while (root.size() > 1 && (root.back() == '\\' || root.back() == '/')) {
    root.remove_suffix(1);
  }
  return std::string(root) + "\\" + std::string(leaf);
}

void windowsBase(Builder& b, std::string_view pathDir, std::string_view tempDir) {
  std::string root = b.get("SystemRoot");
  // Without SystemRoot both of its folders are left out, so PATH never holds a relative one.
  std::string system32 = root.empty() ? "" : windowsJoin(root, "System32");
  b.add("PATH", joinNonEmpty(";", {pathDir, system32, root}));
  b.add("SystemRoot", root);
  b.pass("USERPROFILE");
  b.pass("APPDATA");
  b.pass("LOCALAPPDATA");
  // The chosen view may point into the temporary string from get, which lives only until this
  // statement ends; do not store it.
  b.add("TEMP", firstNonEmpty(tempDir, b.get("TEMP")));
  b.add("TMP", firstNonEmpty(tempDir, b.get("TMP")));
  b.pass("USERNAME");
  b.pass("COMSPEC");
}

void posixBase(Builder& b, std::string_view pathDir, std::string_view tempDir) {
  b.add("PATH", joinNonEmpty(":", {pathDir, kPosixPath}));
  for (std::string_view name : {"HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "LC_CTYPE"}) {
    b.pass(name);
  }
  b.add("TMPDIR", firstNonEmpty(tempDir, b.get("TMPDIR")));
}

}  // namespace

std::string joinNonEmpty(std::string_view sep, std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += sep;
    }
    out += p;
  }
  return out;
}

bool Forbidden(std::string_view entry) {
  // Without "=" the whole entry counts as the name.
  std::string name(entry.substr(0, entry.find('=')));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  for (std::string_view prefix : kForbiddenPrefixes) {
    if (std::string_view(name).starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> ChildEnv(std::string_view pathDir, std::string_view configVar,
                                  std::string_view configValue,
                                  const std::vector<std::string>& extra, std::string_view tempDir,
                                  const Host& host) {
  Builder b(host);
  std::string_view system = host.OS.empty() ? platform::kOS : std::string_view(host.OS);
  if (system == "windows") {
    windowsBase(b, pathDir, tempDir);
  } else {
    posixBase(b, pathDir, tempDir);
  }
  if (!configVar.empty()) {
    b.add(configVar, configValue);
  }
  for (const auto& e : extra) {
    if (!Forbidden(e)) {
      b.out.push_back(e);
    }
  }
  // A member is not moved implicitly on return, hence the explicit move.
  return std::move(b.out);
}

}  // namespace brellox::proc
