/*
 * Each handler makes one call into the engine on the workspace held by the server state, then
 * turns the result or its error text into an answer. The handlers keep nothing between calls, so
 * what one of them changes reaches later requests through the workspace.
 */
#include "console/routes/workspace.h"

#include <string>

#include <nlohmann/json.hpp>

#include "console/routes/deploy.h"
#include "console/routes/json_body.h"
#include "console/server/record_answers.h"
#include "console/views/catalog.h"
#include "engine/lineage/asset_catalog.h"
#include "engine/orchestration/work/batch_queue.h"
#include "engine/orchestration/work/batch_redrive.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

ConsoleResponse rebuild_catalog_route(const ConsoleRequest&, ConsoleServerState& state) {
  if (auto built = build_asset_catalog(state.workspace); !built)
    return answer_records_error("500 Internal Server Error", built.error());
  return answer_records_json(*catalog_view_json(state.workspace));
}

ConsoleResponse redrive_batch_route(const ConsoleRequest& request, ConsoleServerState& state) {
  auto id = body_member_text(write_route_body(request.body), "id");
  // Ends the request before the workspace is touched when the body yields no text for "id".
  if (!id) return answer_json_error("400 Bad Request", "missing id");
  auto cleared = redrive_batch(state.workspace, *id);
  if (!cleared) return answer_json_error("400 Bad Request", cleared.error());
  Json answer = Json::object();
  answer["ok"] = true;
  answer["cleared"] = *cleared;
  // Read after the redrive, so the answer carries the batch's status as the clearing left it.
  answer["status"] = batch_status_to_value(batch_status(state.workspace, *id));
  return answer_json(answer);
}

ConsoleResponse deploy_pipeline_route(const ConsoleRequest& request, ConsoleServerState& state) {
  auto deployed = deploy_pipeline(state.workspace, write_route_body(request.body));
  if (!deployed) return answer_json_error("400 Bad Request", deployed.error());
  return answer_json(*deployed);
}

}  // namespace sorbel
