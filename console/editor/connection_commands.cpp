#include "console/editor/connection_commands.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "secrets/sealed_value.h"
#include "secrets/workspace_key.h"

namespace sorbel {
namespace {

ConsoleResponse connection_secrets_error(std::string_view message) {
  return answer_json_error("500 Internal Server Error", fmt::format("connection secrets: {}", message));
}

struct ConnectionPayloadArgs {
  std::string payload;
  std::string connection_id;
};

ConnectionPayloadArgs connection_payload_args(std::string_view body) {
  const Json args = editor_command_args(body);
  return {editor_text_arg(args, "payloadJson").value_or("null"),
          editor_text_arg(args, "connectionId").value_or("")};
}

ConsoleResponse apply_connection_seal(const WorkspaceKey& key, const ConnectionPayloadArgs& args,
                                      SealDirection direction) {
  auto document = parse_json_text(args.payload);
  if (!document) return connection_secrets_error(fmt::format("json: {}", document.error()));
  if (auto sealed = seal_secret_fields(*document, key, args.connection_id, direction); !sealed)
    return connection_secrets_error(sealed.error().message());
  // Opening leaves a value it cannot open in place; answering that as success would hand the
  // form a sealed text it then shows as if it were the secret.
  if (direction == SealDirection::Open && contains_sealed_value(*document))
    return connection_secrets_error(
        "a sealed value does not open with this workspace's key for this connection; it was "
        "sealed for another connection or another workspace");
  // The system's writer cannot fail on a parsed value; text that is not UTF-8 cannot come out of
  // the reader either.
  return answer_json(Json(json_to_compact(*document)));
}

}  // namespace

ConsoleResponse editor_connection_encrypt_payload(const EditorCommandCall& call) {
  const ConnectionPayloadArgs args = connection_payload_args(call.body);
  auto key = load_or_create_workspace_key(call.state.workspace, /*create=*/true);
  if (!key) return connection_secrets_error(key.error().message());
  return apply_connection_seal(*key, args, SealDirection::Seal);
}

ConsoleResponse editor_connection_decrypt_payload(const EditorCommandCall& call) {
  ConnectionPayloadArgs args = connection_payload_args(call.body);
  auto key = load_or_create_workspace_key(call.state.workspace, /*create=*/false);
  // Without a key nothing can be sealed, so the document is answered as it came.
  if (!key) return answer_json(Json(std::move(args.payload)));
  return apply_connection_seal(*key, args, SealDirection::Open);
}

}  // namespace sorbel
