#include "base/files.h"

namespace brellox {

Result<void> RemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(PathError("remove", path, ec));
  }
  return {};
}

}  // namespace brellox
