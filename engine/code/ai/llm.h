#pragma once
// The xf.ai.llm step: one chat-completions request per upstream row, the answer landed in an
// output column (or, for JSON answers, spread into columns), with row checkpoints, budgets and
// parallel requests.

#include <expected>
#include <optional>
#include <string_view>
#include <string>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The prompt of a row: every "{name}" of `tmpl` replaced by the row's value (strings as they
// are, null and missing columns as nothing, other values as compact JSON); a "{" without a
// closing "}" is kept with the rest of the text.
std::string render_prompt_template(std::string_view tmpl, const Json& row);

// An answer of the JSON formats: fences removed, parsed, and checked against the schema's
// "required" and top-level "type" words (null schema: any JSON). The parsed value, or the
// message of the first failed check.
std::expected<Json, std::string> check_llm_answer(std::string_view answer, const Json* schema);

// The string at "/choices/0/message/content" of a chat-completions reply; "" when it is missing
// or not a string.
std::string chat_reply_content(const Json& reply);

// run_ai_llm: the stage settings of the compiler, the pipeline name for the checkpoints.
Result<std::string> run_ai_llm(const NativeCall& call);

}  // namespace sorbel
