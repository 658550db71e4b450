/*
 * Gives a test its own uniquely named folder under the system's temporary directory, deletes it
 * with the object, and writes and reads whole files in binary mode. The constructor throws when no
 * folder can be made, so a constructed object has a path for the destructor to remove.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace brellox::testing {

#if defined(_WIN32)
// No mkdtemp on Windows: a fresh random name, taken only when the folder did not exist yet.
TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; attempt++) {
    auto name = "brellox-test-" + std::to_string(rd()) + std::to_string(rd());
    auto dir = std::filesystem::temp_directory_path() / name;
    if (std::filesystem::create_directory(dir)) {
      path_ = dir;
      return;
    }
  }
  throw std::runtime_error("no unused temporary folder name");
}
#else
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brellox-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  // mkdtemp has replaced the X's in place, so tmpl now holds the real name.
  path_ = tmpl;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // The owner's access is restored first, since a test may have taken it away and remove_all could
  // then not empty the folder. Filesystem errors go to ec instead of being thrown out of the
  // destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace brellox::testing
