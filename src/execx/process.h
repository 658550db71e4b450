#pragma once
// The system side of Run, one implementation per system.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execx/execx.h"

namespace brellox::execx {

// Starts the program and waits for it, killing it and its group when token fires or the
// deadline passes.
Result<Output> runProcess(const Token& token, const Input& in, Clock::time_point deadline);

// Windows programs need SYSTEMROOT to start: a given environment without it gets the
// companion's own entry.
std::vector<std::string> withSystemRoot(std::vector<std::string> env,
                                        const std::optional<std::string>& own);

#if defined(_WIN32)
// The environment block CreateProcessW gets for an explicit list: the entries (with the
// companion's SYSTEMROOT where the list has none), each ended by a NUL, and one NUL more.
[[nodiscard]] Result<std::wstring> environmentBlock(const std::vector<std::string>& env);
#endif

}  // namespace brellox::execx
