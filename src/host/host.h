#pragma once
// The companion's two lives put together: serve mode, which builds and wires the long-lived
// objects and runs the port's read loop until the browser closes it, and the install and
// uninstall commands. Every collaborator comes from the configuration, so a test can serve a
// port in-process with stand-ins; the entry point only reads the command line.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/log_func.h"
#include "diagnostics/log.h"
#include "execx/execx.h"
#include "nm/stream.h"
#include "pairing/confirmer.h"
#include "pairing/store.h"
#include "proto/server.h"

namespace brellox::host {

// The request-handler server as serve mode sees it.
class RequestHandlers {
 public:
  virtual ~RequestHandlers() = default;
  // Registers the request routes on the protocol server, before it serves.
  virtual void Routes(proto::Server& srv) = 0;
  // The daily update check, started 20 s into serve mode unless serve mode ended first; the
  // token fires when serve mode ends.
  virtual void MaybeAutoUpdate(const Token& token) = 0;
  // Whether Routes registers a handler for the request type; hello advertises only those.
  virtual bool Serves(std::string_view type) const {
    (void)type;
    return true;
  }
};

// What serve mode hands the request-handler server; the server fills in its other defaults.
struct HandlerSetup {
  std::string Version;
  std::shared_ptr<diagnostics::Log> Log;
  std::shared_ptr<pairing::Store> Pairings;
  std::string PublicKey;  // the update key, empty when the built-in one is unusable
  std::string UpdateURL;  // BRELLOX_COMPANION_MANIFEST_URL, empty when unset
  CancelFunc OnExit;      // ends serve mode as a signal does
  bool Packaged = false;  // installed by the system's package manager: no self-update
};

// An all-users folder that browsers read host manifests from, and the browsers that read it.
struct SystemManifestDir {
  std::string Browsers;
  std::string Dir;
};

struct Config {
  std::string Version;               // the companion version
  std::vector<std::string> Origins;  // the allowed extension origins, for the host manifests

  // Empty fields take the defaults named.
  std::string OS;                         // the build's operating-system name
  std::string Arch;                       // the build's processor name
  std::string MinExtensionVersion;        // the catalog's
  std::shared_ptr<diagnostics::Log> Log;  // the log file at paths::LogPath()
  std::function<std::shared_ptr<pairing::Store>(const LogFunc&)> NewStore;  // pairing::Default
  std::function<std::shared_ptr<pairing::Confirmer>()> NewConfirmer;        // a NativeConfirmer
  execx::Func Run;                                                          // execx::Run
  // The port: standard input and output. CloseIn ends a read of In blocked in another task;
  // it is needed when In is given.
  std::shared_ptr<nm::Source> In;
  std::function<void()> CloseIn;
  std::shared_ptr<nm::Sink> Out;
  std::string PublicKey;  // the update key (32 bytes) or none
  // Makes the request-handler server; none: no routes beyond the handshake.
  std::function<std::shared_ptr<RequestHandlers>(const HandlerSetup&)> NewHandlers;
  Duration AuthDelay{0};    // 2 s
  Duration UpdateDelay{0};  // 20 s
  // Installed by the system's package manager (a build setting): the package manager updates it,
  // so there is no daily check, and the browsers find it through the manifests that the package
  // put into the all-users folders below, naming Program.
  bool Packaged = false;
  std::string PackagedProgram;
  std::vector<SystemManifestDir> SystemManifests;
  // Ends the process 8 s after a signal or the exit action if serve mode has not ended by
  // then; std::_Exit.
  std::function<void(int)> Exit;
};

// Serve mode until the port closes, a signal or the exit action ends it, or the lock-out of
// the handshake. Returns the exit code: 0, or 3 when a crash was caught.
int Serve(Config cfg);

// The version command: the version, and with verbose the host name, the protocol and the
// extension origins the build serves.
int Version(const Config& cfg, bool verbose, FILE* out);

// The install and uninstall commands; they print their report to out and failures to err, and
// return the exit code.
int Install(const Config& cfg, FILE* out, FILE* err);
int Uninstall(const Config& cfg, bool removeCLIs, FILE* out, FILE* err);

// Writes to the log that the program was started with a first argument that is neither a
// command nor one of the allowed origins, and how many origins are allowed.
void LogRefusedOrigin(const Config& cfg, std::string_view origin);

}  // namespace brellox::host
