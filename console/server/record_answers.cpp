/*
 * Runs every answer through credential masking, on the function's own JSON value or on the error
 * text, before the shared JSON builders serialize it.
 */
#include "console/server/record_answers.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/secrecy.h"
#include "engine/doc/secret_fields.h"

namespace sorbel {

ConsoleResponse answer_records_json(Json value) {
  mask_record_credentials(value);
  return answer_json(value);
}

ConsoleResponse answer_records_error(std::string status, std::string_view message) {
  return answer_json_error(std::move(status), mask_credentials(message));
}

}  // namespace sorbel
