#include "base/files.h"

#include <cerrno>
#include <cstring>

namespace brellox {

const Error& ErrNotExist() {
  static const Error e("file does not exist");
  return e;
}

bool IsNotExist(const Error& e) {
  return e.Is(ErrNotExist());
}

Error PathError(std::string_view op, const fs::path& path, int err) {
  std::string text = std::string(op) + " " + path.string() + ": " + std::strerror(err);
  if (err == ENOENT) {
    return Error::WrapText(text, ErrNotExist());
  }
  return Error(text);
}

Result<void> RemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(PathError("remove", path, ec));
  }
  return {};
}

}  // namespace brellox
