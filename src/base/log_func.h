#pragma once
// The one shape of a log callback: components log through it without knowing the log.

#include <functional>
#include <string_view>

namespace brellox {

using LogFunc = std::function<void(std::string_view)>;

}  // namespace brellox
