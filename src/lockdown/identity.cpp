#include "lockdown/identity.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace brellox::lockdown {

std::string FileIdentity(const std::string& path) {
#if defined(_WIN32)
  std::error_code ec;
  const auto p = PathFromUTF8(path);
  auto size = std::filesystem::file_size(p, ec);
  if (ec) {
    return "";
  }
  auto mtime = std::filesystem::last_write_time(p, ec);
  if (ec) {
    return "";
  }
  return fmt::format("{}:{}", size, mtime.time_since_epoch().count());
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "";
  }
#if defined(__APPLE__)
  const struct timespec& mt = st.st_mtimespec;
  const struct timespec& ct = st.st_ctimespec;
#else
  const struct timespec& mt = st.st_mtim;
  const struct timespec& ct = st.st_ctim;
#endif
  // The change time cannot be set back by the file's owner, so a rewrite in place that keeps
  // size and modification time still shows.
  return fmt::format("{}:{}.{:09}:{}.{:09}:{}:{}", static_cast<long long>(st.st_size),
                     static_cast<long long>(mt.tv_sec), static_cast<long>(mt.tv_nsec),
                     static_cast<long long>(ct.tv_sec), static_cast<long>(ct.tv_nsec),
                     static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
#endif
}

}  // namespace brellox::lockdown
