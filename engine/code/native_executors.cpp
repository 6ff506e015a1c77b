/*
 * Calls the register function of the code runtimes and then those of seven connector families, one
 * after another on the calling thread. A new family needs both its include and its call here
 * before programs that start through this function can use it.
 */
#include "engine/code/native_executors.h"

#include "engine/code/code_runtimes.h"
#include "engine/connectors/databases/databases_connectors.h"
#include "engine/connectors/documents/documents_connectors.h"
#include "engine/connectors/files/files_connectors.h"
#include "engine/connectors/lakehouse/lakehouse_connectors.h"
#include "engine/connectors/messaging/messaging_connectors.h"
#include "engine/connectors/remote/remote_connectors.h"
#include "engine/connectors/services/services_connectors.h"

namespace sorbel {

void register_native_executors() {
  register_code_runtimes();
  register_database_connectors();
  register_remote_connectors();
  register_file_connectors();
  register_document_connectors();
  register_messaging_connectors();
  register_service_connectors();
  register_lakehouse_connectors();
}

}  // namespace sorbel
