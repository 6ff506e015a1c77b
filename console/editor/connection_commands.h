#pragma once
// The web editor's connection forms: sealing the secret fields of a connection document with
// the workspace key before it is saved, and opening them for an administrator's form. Neither
// command reads or writes a connection file, and no error text carries a secret value.

#include "console/editor/command.h"

namespace sorbel {

// {"payloadJson": text, "connectionId": text}: the document with every plain secret field
// sealed under the connection's scope, as a JSON string of compact JSON. Creates the workspace
// key when it is missing. Errors: 500 "connection secrets: {}".
ConsoleResponse editor_connection_encrypt_payload(const EditorCommandCall& call);

// The same arguments: the document with every sealed value opened. Without a workspace key the
// payload comes back unchanged (not even parsed). A value sealed for another connection fails
// with 500 "connection secrets: {}".
ConsoleResponse editor_connection_decrypt_payload(const EditorCommandCall& call);

}  // namespace sorbel
