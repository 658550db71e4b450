// The install and uninstall commands, run by a person or an installer.

#include <string_view>

#include <fmt/format.h>

#include "base/platform.h"
#include "base/text.h"
#include "catalog/catalog.h"
#include "host/host.h"
#include "pairing/file_store.h"
#include "paths/paths.h"
#include "registrar/registrar.h"
#include "uninstall/uninstall.h"

namespace brellox::host {

namespace {

void printLine(FILE* f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// The executable path stays empty, so that staging copies the running program.
registrar::Registrar newRegistrar(const Config& cfg) {
  auto reg = registrar::New(cfg.Run ? cfg.Run : execx::Func(execx::Run),
                            cfg.OS.empty() ? std::string(platform::kOS) : cfg.OS, cfg.Version);
  reg.Origins = cfg.Origins;
  return reg;
}

}  // namespace

int Version(const Config& cfg, bool verbose, FILE* out) {
  printLine(out, cfg.Version);
  if (!verbose) {
    return 0;
  }
  // What an extension developer checks first: which extension IDs this build lets in.
  printLine(out, fmt::format("host: {}", registrar::kHostName));
  printLine(out, fmt::format("protocol: {}, extension versions from {}", proto::kVersion,
                             catalog::Get().minExtensionVersion));
  for (const auto& o : cfg.Origins) {
    printLine(out, "origin: " + o);
  }
  return 0;
}

int Install(const Config& cfg, FILE* out, FILE* err) {
  auto rep = newRegistrar(cfg).Install(Token());
  if (!rep) {
    printLine(err, "install failed: " + rep.error().Text());
    return 1;
  }
  printLine(out,
            fmt::format("Installed Brellox companion {} in {}", cfg.Version, rep->Dir.string()));
  for (const auto& m : rep->Manifests) {
    printLine(out, "Registered: " + m.string());
  }
  for (const auto& k : rep->Keys) {
    printLine(out, "Registered: " + k);
  }
  if (!rep->Link.empty()) {
    printLine(out, "Linked: " + rep->Link.string());
  }
  // Sandboxed browsers found beside the ones registered: what they need from the user.
  for (const auto& n : rep->Notes) {
    printLine(out, n);
  }
  printLine(out,
            "Reload the Brellox Plenvia extension, then pick Claude or ChatGPT in Pallwick's Model "
            "settings.");
  return 0;
}

int Uninstall(const Config& cfg, bool removeCLIs, FILE* out, FILE* err) {
  auto reg = newRegistrar(cfg);
  std::shared_ptr<pairing::Store> store =
      cfg.NewStore ? cfg.NewStore(LogFunc())
                   : std::shared_ptr<pairing::Store>(pairing::Default({}));
  auto r = uninstall::Run(Token(), reg, store.get(), removeCLIs);
  if (!r) {
    printLine(err, "uninstall failed: " + r.error().Text());
    return 1;
  }
  for (const auto& p : r->Removed) {
    printLine(out, "Removed: " + p);
  }
  for (const auto& w : r->Warnings) {
    printLine(err, "warning: " + w);
  }
  printLine(out, r->Removed.empty() ? "The Brellox companion was not installed: nothing was removed."
                                    : "Removed the Brellox companion.");
  return 0;
}

void LogRefusedOrigin(const Config& cfg, std::string_view origin) {
  auto log = cfg.Log ? cfg.Log : diagnostics::New(paths::LogPath());
  log->Printf("refused origin {}: not one of the {} allowed extension origins", Quote(origin),
              cfg.Origins.size());
}

}  // namespace brellox::host
