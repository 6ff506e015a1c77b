#pragma once
// snk.email: one plain-text message per upstream row (or one fixed notification when nothing
// is wired in), sent through send_smtp_mail: implicit TLS on port 465, STARTTLS required on any
// other port, never in the clear.

#include "engine/error.h"

namespace sorbel {

struct NativeCall;

// "email sink: sent {n} message(s) via {host}:{port}", or "email sink: 0 upstream rows" (no
// connection made). Errors: Cancelled (before the start or between rows; messages sent stay
// sent); the upstream read's errors; Query "smtp relay setup: {}", "from address: {}",
// "snk.email: row missing `{to_column}` column", "to address `{text}`: {}", "snk.email build:
// {}" (a subject with a line break among them), "snk.email send: {}". The first failing row
// ends the stage.
Result<std::string> run_email_sink(const NativeCall& call);

}  // namespace sorbel
