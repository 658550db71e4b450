#include "uninstall/uninstall.h"

#include <system_error>

#include "base/files.h"

namespace brellox::uninstall {

Result<registrar::Report> Run(const Token& token, const registrar::Registrar& reg,
                              pairing::Store* store, bool removeAll, const fs::path& brellox) {
  auto report = reg.Uninstall(token);
  if (!report) {
    return report;
  }
  if (store != nullptr) {
    BRELLOX_TRY(store->DeleteAll());
  }
  if (removeAll) {
    for (const char* entry : kDataEntries) {
      BRELLOX_TRY(RemoveAll(brellox / entry));
    }
  }
  // Only an empty folder goes; anything left in it stays.
  std::error_code ec;
  fs::remove(brellox, ec);
  return report;
}

}  // namespace brellox::uninstall
