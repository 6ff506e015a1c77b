#pragma once
// Runs the document stages the way the run loop does: the bound executor of a kind, a run
// database in a scratch folder, and the rows it left there.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "engine/base/sql/text.h"
#include "engine/connectors/documents/documents_connectors.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/plan_stage.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/native_stage_call.h"
#include "tests/support/native_stage_run.h"

namespace sorbel::documents_testing {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::real_duckdb;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_support::call_native_kind;
using testing_support::query_rows_json;

class StageRun : public testing_support::NativeStageRun {
 public:
  StageRun() : NativeStageRun(register_document_connectors) {}
};

inline std::string error_text(const Result<std::string>& r) { return testing_support::native_result_text(r); }

}  // namespace sorbel::documents_testing
