// brellox-companion: started by a Chrome-family browser with the extension's origin as its first
// argument it serves the native-messaging port; started by a person it offers install,
// uninstall and version. This file only reads the command line; host assembles each life.

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include <vector>

#include "base/win32.h"
#else
#include <signal.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "build_config.h"
#include "host/doctor.h"
#include "host/host.h"
#include "keys/keys.h"
#include "server/server.h"

namespace brellox {
namespace {

void printLine(FILE* f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void usage(FILE* f) {
  printLine(f, "usage: brellox-companion install | uninstall [--remove-clis] | doctor | version");
  printLine(f,
            "Chrome starts this program itself, with the extension's origin as its first argument.");
}

bool isAllowedOrigin(std::string_view arg) {
  for (auto o : build::kAllowedOrigins) {
    if (arg == o) {
      return true;
    }
  }
  return false;
}

host::Config config() {
  host::Config cfg;
  cfg.Version = std::string(build::kVersion);
  cfg.Origins.assign(build::kAllowedOrigins.begin(), build::kAllowedOrigins.end());
  cfg.PublicKey = keys::PublicKey();
  cfg.Packaged = build::kPackaged;
  if (build::kPackaged) {
    cfg.PackagedProgram = std::string(build::kPackagedProgram);
    for (const auto& d : build::kSystemManifestDirs) {
      cfg.SystemManifests.push_back({std::string(d.Browsers), std::string(d.Dir)});
    }
  }
  // Only these fields are set; the request-handler server fills in the rest.
  cfg.NewHandlers = [](const host::HandlerSetup& s) -> std::shared_ptr<host::RequestHandlers> {
    server::Config sc;
    sc.Version = s.Version;
    sc.Log = s.Log;
    sc.Pairings = s.Pairings;
    sc.PublicKey = s.PublicKey;
    sc.UpdateURL = s.UpdateURL;
    sc.OnExit = s.OnExit;
    sc.Packaged = s.Packaged;
    return server::New(std::move(sc));
  };
  return cfg;
}

// The command words are tested before the origins, so a command is never taken for an origin.
int run(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  std::string_view first = argv[1];
  // Asked for: the usage goes to standard output and is no failure.
  if (first == "--help" || first == "-h" || first == "help") {
    usage(stdout);
    return 0;
  }
  if (first == "version" || first == "--version" || first == "-v") {
    return host::Version(config(), argc >= 3 && std::string_view(argv[2]) == "--verbose", stdout);
  }
  if (first == "install") {
    return host::Install(config(), stdout, stderr);
  }
  if (first == "uninstall") {
    bool removeCLIs = argc >= 3 && std::string_view(argv[2]) == "--remove-clis";
    return host::Uninstall(config(), removeCLIs, stdout, stderr);
  }
  if (first == "doctor") {
    return host::Doctor(config(), stdout);
  }
  if (isAllowedOrigin(first)) {
    return host::Serve(config());
  }
  // The browser shows only "Native host has exited": the log is where a person finds why.
  host::LogRefusedOrigin(config(), first);
  printLine(stderr, "brellox-companion: not started by the Brellox extension");
  usage(stderr);
  return 1;
}

}  // namespace
}  // namespace brellox

#if defined(_WIN32)
// The command line arrives as UTF-16 (wmain, linked with -municode): the narrow argv of the C
// runtime is in the ANSI code page and would mangle what that page cannot spell.
int wmain(int argc, wchar_t** wargv) {
  // Frames are bytes: no CR/LF translation on the port, and "version" ends with a bare LF as
  // everywhere else.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  args.reserve(argc);
  for (int i = 0; i < argc; i++) {
    args.push_back(brellox::win32::Narrow(wargv[i]));
  }
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // Console control events reach serve mode through the signal watcher (base/signal_watch).
  // Tasks that outlived serve mode may still hold objects: end without running destructors.
  std::_Exit(brellox::run(argc, argv.data()));
}
#else
int main(int argc, char** argv) {
  // A browser that closed the port must not kill us with SIGPIPE mid-write.
  ::signal(SIGPIPE, SIG_IGN);
  // A write past a file-size limit then fails with EFBIG, as a full disk would, instead of
  // ending the process mid-request.
  ::signal(SIGXFSZ, SIG_IGN);
  // Tasks that outlived serve mode may still hold objects: end without running destructors.
  std::_Exit(brellox::run(argc, argv));
}
#endif
