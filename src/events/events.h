#pragma once
// The events that handlers stream to the extension, and the builders of the common kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace brellox::events {

// A JSON object that always has the member "kind"; its keys are written in byte order.
using Event = json;

Event TextDelta(std::string_view text);
Event ToolCall(std::string_view name);
// input: an object of the tool's arguments.
Event ToolStart(std::string_view id, std::string_view name, json input);
Event ToolResult(std::string_view id, std::string_view name, std::string_view content,
                 bool isError);
// "toolId" (made safe) only when id is not empty.
Event ToolProgress(std::string_view id, std::string_view message);
// role: "assistant" or "user"; content: a list of content-block objects.
Event Message(std::string_view role, json content);
// "message" only when not empty, "percent" only when given.
Event Progress(std::string_view stage, std::string_view message,
               std::optional<int64_t> percent = std::nullopt);
// "resetsAt" (UTC, whole seconds) only for a time that is given and not zero; "usedPercent"
// only when given.
Event RateLimit(std::string_view status, std::optional<Time> resetsAt = std::nullopt,
                std::optional<double> usedPercent = std::nullopt);

// A tool id safe to send: ASCII letters, digits, "_" and "-" only, at most 120 of them; an id
// with nothing left becomes "t_" and 8 random hexadecimal digits.
std::string SafeID(std::string_view id);

}  // namespace brellox::events
