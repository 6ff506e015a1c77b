#pragma once
// Logging on to Oracle with a bounded wait. A listener can accept the connection and then never
// complete the logon; the client's logon call would wait on it for ever. So the logon runs on a
// thread of its own and the caller waits for its answer only so long. Standard C++ only (the
// Arrow writer helper logs on the same way).

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "engine/connectors/databases/oracle/client.h"

namespace sorbel {

inline constexpr std::chrono::milliseconds kOracleLogonWait{30'000};

// Logs on through `client` on a detached thread (which holds its own copies of the three texts
// and a share of the client) and waits up to `wait` for the answer. Returns the session, owned
// by the caller, or an error text: the client's own; "the listener accepted the connection but
// Oracle did not complete the logon within {ms}ms" when the wait ran out (the thread is left to
// finish, and a session it opens after that is closed at once); "the worker thread died before
// it answered" when the thread ended without an answer.
std::expected<std::unique_ptr<OracleSession>, std::string> oracle_connect(
    std::shared_ptr<OracleClient> client, const std::string& user, const std::string& password,
    const std::string& connect, std::chrono::milliseconds wait = kOracleLogonWait);

}  // namespace sorbel
