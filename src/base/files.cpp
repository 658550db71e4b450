#include "base/files.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/platform.h"
#include "base/text.h"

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

std::optional<fs::path> LookPath(std::string_view name) {
  auto path = LookupEnv("PATH");
  if (!path) {
    return std::nullopt;
  }
  for (const auto& dir : Split(*path, std::string_view(&platform::kPathListSeparator, 1))) {
    if (dir.empty()) {
      continue;
    }
    fs::path candidate = PathFromUTF8(dir) / PathFromUTF8(name);
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) {
      continue;
    }
#if !defined(_WIN32)
    if (::access(candidate.c_str(), X_OK) != 0) {
      continue;
    }
#endif
    return candidate;
  }
  return std::nullopt;
}

}  // namespace brellox
