#pragma once
// The self-check a person runs when the extension says the companion is missing: what each
// browser finds registered, the sandboxed browsers that cannot start it, the dialog program
// pairing would use, how the pairing secrets are kept, the CLIs with their versions, the last
// lockdown verdicts and where the log is. It only looks: nothing is created, written or removed
// (no key, no keyring item, no state or log line), and no dialog is shown.

#include <cstdio>
#include <functional>
#include <memory>

#include "clis/clis.h"
#include "host/host.h"

namespace brellox::host {

// What the self-check asks the system beyond files; each empty field is the real lookup.
struct DoctorProbes {
  // Whether a Secret Service answers on the session bus (Linux). It opens a session, which
  // never prompts and stores nothing.
  std::function<bool()> SecretService;
  // Finds the CLIs; empty: clis::NewFinder with cfg's runner and the state file.
  std::shared_ptr<clis::Finder> Finder;
};

// Prints the findings to out, one plain line each, every fault on a line with "problem:", and
// returns 0 when everything the extension needs is usable, 1 otherwise. Of cfg it uses Version,
// Origins, OS, Arch and Run.
int Doctor(const Config& cfg, FILE* out, const DoctorProbes& probes = {});

}  // namespace brellox::host
