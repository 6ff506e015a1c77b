#include "engine/connectors/messaging/messaging_executor_groups.h"

#include "engine/connectors/messaging/email/sink.h"
#include "engine/connectors/messaging/email/source.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_mail_executors() {
  bind_native_executor("run_email_source", run_email_source);
  bind_native_executor("run_email_sink", run_email_sink);
}

}  // namespace sorbel
