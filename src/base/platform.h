#pragma once
// The build's own system and processor names and file-name conventions.

#include <string_view>

namespace brellox::platform {

#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
inline constexpr std::string_view kExeSuffix = ".exe";
inline constexpr char kPathListSeparator = ';';
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
inline constexpr std::string_view kExeSuffix = "";
inline constexpr char kPathListSeparator = ':';
#else
inline constexpr std::string_view kOS = "linux";
inline constexpr std::string_view kExeSuffix = "";
inline constexpr char kPathListSeparator = ':';
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

}  // namespace brellox::platform
