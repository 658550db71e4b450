#pragma once
// The reply of a finished text run.

#include "agent/agent.h"
#include "base/error.h"
#include "base/json.h"

namespace brellox::run {

// Not structured: {"text": Text}. Structured: {"json": value} from res.JSON when it is valid
// JSON, else from Text with surrounding Markdown code fences removed; when neither is JSON,
// "unknown" with detail "the answer is not JSON".
[[nodiscard]] brellox::Result<json> Answer(bool structured, const agent::Result& res);

}  // namespace brellox::run
