#pragma once
// A check's own folder, removed with everything in it on every way out of the check.

#include <filesystem>

#include "base/files.h"

namespace brellox::lockdown {

struct folderGuard {
  std::filesystem::path dir;
  ~folderGuard() {
    if (!dir.empty()) {
      (void)RemoveAll(dir);
    }
  }
};

}  // namespace brellox::lockdown
