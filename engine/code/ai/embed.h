#pragma once
// The xf.ai.embed step: the text of one column of every upstream row sent in batches to an
// embeddings endpoint, each row landed with its vector.

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

Result<std::string> run_ai_embed(const NativeCall& call);

}  // namespace sorbel
