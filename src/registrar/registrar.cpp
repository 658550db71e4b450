#include "registrar/registrar.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/random.h"
#include "base/text.h"
#include "paths/paths.h"
#include "registrar/install_dirs.h"

namespace brellox::registrar {
namespace {

// Everyone may read the manifest and run the program; only the owner may change them.
constexpr fs::perms kDirPerms = static_cast<fs::perms>(0755);
constexpr fs::perms kProgramPerms = static_cast<fs::perms>(0755);
constexpr fs::perms kManifestPerms = static_cast<fs::perms>(0644);

struct Browser {
  std::string_view name;
  std::string_view where;  // registry key on Windows, data sub-path elsewhere
};

// The order is the order of registration. Install stops at the first key it cannot write, so the
// entries after it are then not registered.
constexpr Browser kWindows[] = {
    {"Chrome", "Software\\Google\\Chrome\\NativeMessagingHosts"},
    {"Edge", "Software\\Microsoft\\Edge\\NativeMessagingHosts"},
    {"Brave", "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts"},
    {"Chromium", "Software\\Chromium\\NativeMessagingHosts"},
    {"Vivaldi", "Software\\Vivaldi\\NativeMessagingHosts"},
};

// Chrome must stay first here and in kOther: when no browser folder exists, Install writes its one
// manifest to targets.front().
constexpr Browser kDarwin[] = {
    {"Chrome", "Google/Chrome"},
    {"Chrome Beta", "Google/Chrome Beta"},
    {"Chrome Canary", "Google/Chrome Canary"},
    {"Edge", "Microsoft Edge"},
    {"Brave", "BraveSoftware/Brave-Browser"},
    {"Chromium", "Chromium"},
    {"Vivaldi", "Vivaldi"},
    {"Arc", "Arc/User Data"},
};

constexpr Browser kOther[] = {
    {"Chrome", "google-chrome"},
    {"Chrome Beta", "google-chrome-beta"},
    {"Chrome Unstable", "google-chrome-unstable"},
    {"Edge", "microsoft-edge"},
    {"Brave", "BraveSoftware/Brave-Browser"},
    {"Chromium", "chromium"},
    {"Vivaldi", "vivaldi"},
};

struct SandboxLayout {
  std::string_view name;
  std::string_view kind;
  std::string_view dir;  // below home
};

// These are only reported, not registered. Chromium is listed once for each sandbox kind, so a
// person with both gets two notes.
constexpr SandboxLayout kSandboxed[] = {
    {"Chrome", "Flatpak", ".var/app/com.google.Chrome/config/google-chrome"},
    {"Chromium", "Flatpak", ".var/app/org.chromium.Chromium/config/chromium"},
    {"Edge", "Flatpak", ".var/app/com.microsoft.Edge/config/microsoft-edge"},
    {"Brave", "Flatpak", ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser"},
    {"Vivaldi", "Flatpak", ".var/app/com.vivaldi.Vivaldi/config/vivaldi"},
    {"Chromium", "Snap", "snap/chromium/common/chromium"},
};

// Taking the array by reference keeps its length N, so one function serves tables of different
// sizes.
template <size_t N>
std::vector<Target> folderTargets(const Browser (&table)[N], const fs::path& parent) {
  std::vector<Target> out;
  for (const auto& b : table) {
    // The tables use forward slashes, which make_preferred turns into the system's separator. With
    // parent /h/.config, Brave gets the base /h/.config/BraveSoftware/Brave-Browser and its
    // manifest folder is NativeMessagingHosts inside that.
    fs::path base = parent / fs::path(b.where).make_preferred();
    out.push_back(Target{std::string(b.name), base / "NativeMessagingHosts", base, ""});
  }
  return out;
}

// Paths leave the program as UTF-8, whatever the system's narrow code page.
std::string utf8(const fs::path& p) {
  // u8string yields char8_t characters, which std::string does not accept directly, so the bytes
  // are copied one by one.
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Install and Uninstall both build keys here, so they address the same ones. Chrome gives
// HKCU\Software\Google\Chrome\NativeMessagingHosts\io.brellox.companion.
std::string keyOf(const Target& t) {
  return "HKCU\\" + t.RegKey + "\\" + std::string(kHostName);
}

// The manifest replaces any earlier one by a rename, which replaces a link standing in its place
// instead of writing through it, and never leaves a browser a half-written file.
Result<fs::path> writeManifest(const fs::path& dir, std::string_view text) {
  BRELLOX_TRY(MakeDirs(dir, kDirPerms));
  fs::path file = dir / kManifestFile;
  BRELLOX_TRY(AtomicWriteFile(file, text, ".manifest-", kManifestPerms));
  return file;
}

// Follows links. An error, such as a missing path or a file in the middle of it, gives false, so
// the browser counts as not installed.
bool isFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

execx::Input regInput(std::vector<std::string> args) {
  execx::Input in;
  in.Name = "reg";
  in.Args = std::move(args);
  return in;
}

// A result with a value means only that the command ran. A refused key shows in the exit code, so
// both are checked.
bool ranCleanly(const Result<execx::Output>& r) {
  return r && r->ExitCode == 0;
}

// Removes dir when it is an empty folder; says whether it did.
bool removeIfEmpty(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec)) || !fs::is_empty(dir, ec) || ec) {
    return false;
  }
  return fs::remove(dir, ec);
}

bool onSearchPath(const fs::path& dir, std::string_view list) {
  std::error_code ec;
  fs::path want = fs::weakly_canonical(dir, ec);
  for (const auto& part : Split(list, std::string_view(&platform::kPathListSeparator, 1))) {
    if (part.empty()) {
      continue;
    }
    std::error_code pec;
    fs::path p = fs::weakly_canonical(PathFromUTF8(part), pec);
    if ((pec ? fs::path(part).lexically_normal() : p) == (ec ? dir.lexically_normal() : want)) {
      return true;
    }
  }
  return false;
}

// A link of ours points at the launcher, or into the companion's own folder.
bool linksToUs(const fs::path& link, const fs::path& launcher, const fs::path& root) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) {
    return false;
  }
  fs::path target = fs::read_symlink(link, ec);
  if (ec) {
    return false;
  }
  std::string t = target.lexically_normal().string();
  std::string r = (root.lexically_normal() / "").string();
  return target == launcher || t.starts_with(r);
}

// Puts name in dir as a link to launcher, replacing an earlier link of ours by a rename.
// Anything else standing there is the person's own and stays: the answer is then empty.
Result<std::optional<fs::path>> linkCommand(const fs::path& dir, const fs::path& launcher,
                                            const fs::path& root) {
  BRELLOX_TRY(MakeDirs(dir, kDirPerms));
  fs::path link = dir / exeName("linux");
  std::error_code ec;
  auto st = fs::symlink_status(link, ec);
  if (fs::exists(st) && !linksToUs(link, launcher, root)) {
    return std::optional<fs::path>();
  }
  auto rnd = RandomBytes(8);
  if (!rnd) {
    return std::unexpected(rnd.error());
  }
  fs::path tmp = dir / (".brellox-companion-" + HexEncode(*rnd));
  fs::create_symlink(launcher, tmp, ec);
  if (ec) {
    return std::unexpected(PathError("symlink", tmp, ec));
  }
  fs::rename(tmp, link, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(PathError("rename", link, ec));
  }
  return std::optional<fs::path>(link);
}

}  // namespace

std::string exeName(std::string_view goos) {
  return goos == "windows" ? "brellox-companion.exe" : "brellox-companion";
}

std::vector<Target> Targets(std::string_view goos, const fs::path& home,
                            const fs::path& configHome) {
  if (goos == "windows") {
    std::vector<Target> out;
    for (const auto& b : kWindows) {
      out.push_back(Target{std::string(b.name), {}, {}, std::string(b.where)});
    }
    return out;
  }
  if (goos == "darwin") {
    return folderTargets(kDarwin, home / "Library" / "Application Support");
  }
  // Does not read XDG_CONFIG_HOME; a Registrar passes a root that its configHome() has already
  // resolved.
  return folderTargets(kOther, configHome.empty() ? home / ".config" : configHome);
}

fs::path ConfigHome(const fs::path& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty value is not an absolute path either, so it counts as unset.
  if (xdg != nullptr && fs::path(xdg).is_absolute()) {
    return xdg;
  }
  return home / ".config";
}

std::vector<Sandboxed> SandboxedBrowsers(const fs::path& home) {
  std::vector<Sandboxed> out;
  for (const auto& s : kSandboxed) {
    fs::path dir = home / fs::path(s.dir).make_preferred();
    if (isFolder(dir)) {
      out.push_back(Sandboxed{std::string(s.name), std::string(s.kind), dir});
    }
  }
  return out;
}

std::string SandboxNote(const Sandboxed& s) {
  return fmt::format(
      "Not registered with {0} from {1} ({2}): a browser in a {1} sandbox cannot start the "
      "companion. Use {0} installed from a .deb package or your system's package manager.",
      s.Name, s.Kind, s.Dir.string());
}

std::string Manifest(const fs::path& launcher, std::span<const std::string> origins) {
  // ordered_json keeps the members in the order written here, which is alphabetical.
  ordered_json m;
  // Made as an array first, so that an empty origins list is written as [] and the member is not
  // left out.
  m["allowed_origins"] = ordered_json::array();
  for (const auto& o : origins) {
    m["allowed_origins"].push_back(o);
  }
  m["description"] = kDescription;
  m["name"] = kHostName;
  m["path"] = utf8(launcher);
  m["type"] = "stdio";
  return MarshalFile(m) + "\n";
}

bool IsExtensionOrigin(std::string_view origin, std::span<const std::string> origins) {
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// Leaves Origins empty, and Install refuses to run until the caller fills it.
Registrar New(execx::Func runner, std::string goos, std::string version) {
  Registrar r;
  r.Exec = std::move(runner);
  r.GOOS = std::move(goos);
  r.Version = std::move(version);
  return r;
}

std::string Registrar::goos() const {
  return GOOS.empty() ? std::string(platform::kOS) : GOOS;
}
fs::path Registrar::home() const {
  return Home.empty() ? paths::Home() : Home;
}
fs::path Registrar::configHome() const {
  return ConfigHome.empty() ? registrar::ConfigHome(home()) : ConfigHome;
}
fs::path Registrar::root() const {
  return Root.empty() ? paths::CompanionRoot() : Root;
}
fs::path Registrar::manifestDir() const {
  return ManifestDir.empty() ? paths::NativeManifestDir() : ManifestDir;
}
fs::path Registrar::binDir() const {
  return BinDir.empty() ? home() / ".local" / "bin" : BinDir;
}

// The path holds no version, so a manifest written once stays right when "current" moves to
// another version.
fs::path Registrar::Launcher() const {
  return root() / "current" / exeName(goos());
}

Result<fs::path> Registrar::Stage() const {
  fs::path source = Exe;
  if (source.empty()) {
    auto self = runningProgram();
    if (!self) {
      return std::unexpected(self.error());
    }
    source = *self;
  }
  std::error_code ec;
  // Resolving links turns a start through "current" into the real file in its version folder,
  // which the sameFile check below needs. If this fails, as for a missing program, the path stays
  // as given and copyFile reports the error.
  if (fs::path resolved = fs::canonical(source, ec); !ec) {
    source = resolved;
  }
  fs::path dir = root() / Version;
  BRELLOX_TRY(MakeDirs(dir, kDirPerms));
  fs::path dest = dir / exeName(goos());
  if (!sameFile(source, dest)) {
    BRELLOX_TRY(copyFile(source, dest, kProgramPerms));
  }
  return dir;
}

Result<Report> Registrar::Install(const Token& token) const {
  // A manifest without origins registers a host no extension may start.
  if (Origins.empty()) {
    return Fail("install: no extension origins are configured");
  }
  if (Version.empty()) {
    return Fail("install: no version to install");
  }
  Report rep;
  auto dir = Stage();
  if (!dir) {
    return std::unexpected(Error::Wrap("install: ", dir.error()));
  }
  rep.Dir = *dir;
  if (auto r = SwitchCurrent(goos(), Version, root()); !r) {
    return std::unexpected(Error::Wrap("install: ", r.error()));
  }
  rep.Launcher = Launcher();
  std::string text = Manifest(rep.Launcher, Origins);

  auto targets = Targets(goos(), home(), configHome());
  if (goos() == "windows") {
    auto file = writeManifest(manifestDir(), text);
    if (!file) {
      return std::unexpected(file.error());
    }
    rep.Manifests.push_back(*file);
    execx::Func run = Exec ? Exec : execx::Run;
    for (const auto& t : targets) {
      std::string key = keyOf(t);
      auto r = run(token, regInput({"add", key, "/ve", "/t", "REG_SZ", "/d", utf8(*file), "/f"}));
      if (!ranCleanly(r)) {
        return Failf("could not write registry key {}", key);
      }
      rep.Keys.push_back(key);
    }
  } else {
    bool any = false;
    for (const auto& t : targets) {
      // A browser "folder" that is a file is no browser.
      if (!isFolder(t.Base)) {
        continue;
      }
      any = true;
      auto file = writeManifest(t.Dir, text);
      if (!file) {
        return std::unexpected(file.error());
      }
      rep.Manifests.push_back(*file);
    }
    if (!any) {
      auto file = writeManifest(targets.front().Dir, text);
      if (!file) {
        return std::unexpected(file.error());
      }
      rep.Manifests.push_back(*file);
    }
    if (goos() != "darwin") {
      for (const auto& s : SandboxedBrowsers(home())) {
        rep.Notes.push_back(SandboxNote(s));
      }
      // The program lives deep in the companion's folder; a link in the user's command folder
      // lets a person run it by name.
      fs::path bin = binDir();
      auto link = linkCommand(bin, rep.Launcher, root());
      if (!link) {
        return std::unexpected(Error::Wrap("install: ", link.error()));
      }
      if (!*link) {
        rep.Notes.push_back(fmt::format(
            "Not linked: {} is not a link of the companion's, so it was left as it is.",
            (bin / exeName(goos())).string()));
      } else {
        rep.Link = **link;
        std::string search = UserPath ? *UserPath : LookupEnv("PATH").value_or("");
        if (!onSearchPath(bin, search)) {
          rep.Notes.push_back(fmt::format(
              "{} is not on your PATH: add it (for example with export "
              "PATH=\"{}:$PATH\" in ~/.profile) to run brellox-companion by its name.",
              bin.string(), bin.string()));
        }
      }
    }
  }
  Prune({Version}, root());
  return rep;
}

Result<Report> Registrar::Uninstall(const Token& token) const {
  Report rep;
  auto targets = Targets(goos(), home(), configHome());
  if (goos() == "windows") {
    execx::Func run = Exec ? Exec : execx::Run;
    for (const auto& t : targets) {
      std::string key = keyOf(t);
      if (ranCleanly(run(token, regInput({"delete", key, "/f"})))) {
        rep.Keys.push_back(key);
      }
    }
    fs::path file = manifestDir() / kManifestFile;
    std::error_code ec;
    if (fs::remove(file, ec)) {
      rep.Manifests.push_back(file);
    }
    for (const auto& k : rep.Keys) {
      rep.Removed.push_back(k);
    }
    if (!rep.Manifests.empty()) {
      rep.Removed.push_back(utf8(file));
    }
    // The folders install made for the manifest, once nothing else is in them.
    for (const fs::path& dir : {manifestDir(), manifestDir().parent_path()}) {
      if (removeIfEmpty(dir)) {
        rep.Removed.push_back(utf8(dir));
      }
    }
  } else {
    for (const auto& t : targets) {
      fs::path file = t.Dir / kManifestFile;
      std::error_code ec;
      bool removed = fs::remove(file, ec);
      // "Not a directory": a browser folder that is a file holds no manifest.
      if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        return std::unexpected(PathError("remove", file, ec));
      }
      if (removed) {
        rep.Manifests.push_back(file);
        rep.Removed.push_back(utf8(file));
      }
      // Install writes Chrome's folder on a computer without browsers; left there, empty, it
      // would look like an installed browser that is not registered.
      for (const fs::path& dir : {t.Dir, t.Base}) {
        if (removeIfEmpty(dir)) {
          rep.Removed.push_back(utf8(dir));
        }
      }
    }
    if (goos() != "darwin") {
      fs::path link = binDir() / exeName(goos());
      std::error_code ec;
      if (linksToUs(link, Launcher(), this->root()) && fs::remove(link, ec)) {
        rep.Removed.push_back(utf8(link));
        if (removeIfEmpty(binDir())) {
          rep.Removed.push_back(utf8(binDir()));
        }
      }
    }
  }
  fs::path root = this->root();
  std::error_code ec;
  bool had = fs::exists(fs::symlink_status(root, ec));
  if (auto r = RemoveAll(root); !r) {
    rep.Warnings.push_back("could not remove " + root.string() + ": " + r.error().Text());
  } else if (had) {
    rep.Removed.push_back(utf8(root));
  }
  return rep;
}

}  // namespace brellox::registrar
