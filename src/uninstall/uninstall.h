#pragma once
// Takes the companion off the computer: the browser registration and install folders, every
// pairing secret, and on request all of the companion's data including the managed CLIs.

#include <filesystem>

#include "base/cancel.h"
#include "base/error.h"
#include "pairing/store.h"
#include "paths/paths.h"
#include "registrar/registrar.h"

namespace brellox::uninstall {

namespace fs = std::filesystem;

// The entries of the Brellox folder removed with removeAll, in removal order.
inline constexpr const char* kDataEntries[] = {"cli",        "config",          "run",     "logs",
                                               "state.json", "state.json.lock", "pairings"};

// store may be null; pairings is the folder it keeps its files in. Returns the registrar's
// uninstall report, with what was removed added to Removed. Each step stops the uninstall at
// its first error, so running it again continues where it stopped.
[[nodiscard]] Result<registrar::Report> Run(const Token& token, const registrar::Registrar& reg,
                                            pairing::Store* store, bool removeAll,
                                            const fs::path& brellox = paths::Brellox(),
                                            const fs::path& pairings = paths::PairingsDir());

}  // namespace brellox::uninstall
