#pragma once
// What the table-format tests share: the database connector tests' run of an executor against a
// run database in a scratch folder, with this family's executors bound as well.

#include <filesystem>

#include "engine/connectors/lakehouse/lakehouse_connectors.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"

namespace sorbel::testing_support {

class LakehouseStageRun : public DatabaseStageRun {
 public:
  LakehouseStageRun() { register_lakehouse_connectors(); }
  explicit LakehouseStageRun(const std::filesystem::path& folder) : DatabaseStageRun(folder) {
    register_lakehouse_connectors();
  }
};

}  // namespace sorbel::testing_support
