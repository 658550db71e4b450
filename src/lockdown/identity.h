#pragma once
// Which file a CLI's program is: a copy replaced at the same path and version is another
// copy, and its verdict does not carry over.

#include <string>

namespace brellox::lockdown {

// "size:modified:changed:device:inode" of the file path names (links followed), so that any
// replacement or rewrite of it changes the text; empty when the file cannot be read. On
// Windows, where there is no inode to read this way, size and modification time only.
std::string FileIdentity(const std::string& path);

}  // namespace brellox::lockdown
