#pragma once
// snk.salesforce: writes the upstream rows into one sObject through the REST API's sObject
// collections resource, a batch of at most 200 records per request, with insert, update,
// upsert or delete. It keeps one outcome per record, can write them to a success file and an
// error file, and fails the stage on record failures unless failOnError is off.
//
// Settings record (the node compiler fills it): relation, instance_url, api_version,
// access_token, object, operation, id_field, external_id_field (null or text), oauth (null or
// {token_url, client_id, client_secret, scope}), results_path (null or text), batch_size
// (1..200), all_or_none, fail_on_error.

#include <span>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/connectors/services/salesforce/records.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The executor of run_salesforce_sink (takes the pre-read SQL text).
Result<std::string> run_salesforce_sink(const NativeCall& call);

// The two result files' texts: the header (every upstream column in first-seen order but
// sf__Id, sf__StatusCode and sf__Message, CSV-quoted, then "sf__Id", or "sf__StatusCode" and
// "sf__Message"), then one line per record that has both a row and a result, successes in the
// first, failures in the second.
struct SalesforceResultTexts {
  std::string success;
  std::string error;
};
SalesforceResultTexts salesforce_result_texts(std::span<const JsonValue> rows,
                                              std::span<const SalesforceRecordResult> results);

}  // namespace sorbel
