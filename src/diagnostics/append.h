#pragma once
// The file side of the log, one implementation per system.

#include <filesystem>
#include <string_view>

namespace brellox::diagnostics {

// Appends line and a newline to file in one write, after moving a file larger than kRotateSize
// to the same name with ".1". Every failure only loses the file copy of the line.
void appendLine(const std::filesystem::path& file, std::string_view line) noexcept;

}  // namespace brellox::diagnostics
