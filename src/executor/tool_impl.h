// Pieces shared by the tool implementations; not for use outside the executor.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "executor/tools.h"

namespace ludra::executor::detail {

// The tool's arguments as one JSON object; unknown keys are ignored, missing ones stay empty.
template <class T>
Result<T> DecodeArgs(std::string_view args) {
  auto v = json::decode_as<T>(args);
  if (!v) return fail(wrap("invalid arguments", std::move(v.error())));
  return v;
}

Tool ReadFileTool();
Tool WriteFileTool(const Box& box);
Tool EditTool(const Box& box);
Tool ListTool();
Tool GrepTool();

}  // namespace ludra::executor::detail
