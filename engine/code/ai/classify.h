#pragma once
// The xf.ai.classify step: one label per upstream row out of a configured list, judged by a
// chat model (its answer matched back to the list) or by the gateway's "zod" evaluation model
// (a typed choice question that also gives a confidence).

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

Result<std::string> run_ai_classify(const NativeCall& call);

}  // namespace sorbel
