/*
 * Finds a receipt's run by scanning up to two run histories and moving out the first record with a
 * matching id.
 */
#include "engine/records/receipt_history.h"

#include <string>

namespace sorbel {

std::optional<RunRecord> find_run_record_for_receipt(const std::filesystem::path& workspace,
                                                     const RunReceipt& receipt) {
  const std::string stem = std::filesystem::path(receipt.pipelinePath).filename().stem().string();
  // Pointers let the loop tell by address which name it holds, even when both texts are equal.
  for (const std::string* name : {&stem, &receipt.pipelineName}) {
    if (name->empty() || !check_run_history_name(*name)) continue;
    if (name == &receipt.pipelineName && *name == stem) continue;  // already searched
    for (RunRecord& record : load_run_history(workspace, *name))
      if (record.run_id && *record.run_id == receipt.runId) return std::move(record);
  }
  return std::nullopt;
}

}  // namespace sorbel
