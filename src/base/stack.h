#pragma once
// The calling thread's stack, for crash reports in the log.

#include <string>

namespace brellox {

std::string StackTrace();

}  // namespace brellox
