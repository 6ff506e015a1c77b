#pragma once
// The JavaScript engine (SpiderMonkey) behind the code.javascript step, as a bridge module: the
// library is loaded only by runs that use the step. Standard types only on this side.

#include <atomic>
#include <string>
#include <vector>

namespace sorbel {

struct JsRowsOutcome {
  enum class Status { Ok, Failed, Cancelled };
  Status status = Status::Ok;
  // Failed: the whole message, led by "js: ".
  std::string error;
  // Ok: one JSON text per input row, in order, as the script's result rendered by the engine's
  // JSON.stringify (BigInt values as marked texts).
  std::vector<std::string> rows;
};

struct JsBridge {
  // A fresh engine evaluates `script`, then calls its global `transform` once per row. Each row
  // is a JSON text whose marked texts (the marker, then decimal digits) become BigInt values.
  // `cancel` (may be null) stops a running script within about 20 ms.
  JsRowsOutcome (*transform_rows)(const std::string& script, const std::vector<std::string>& rows,
                                  const std::atomic<bool>* cancel);
};

}  // namespace sorbel
