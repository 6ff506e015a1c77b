/*
 * Bounds a logon call that may block for ever by running it on a detached thread and waiting on a
 * shared channel. Both sides hold the channel by shared_ptr, so whichever finishes last frees it.
 * The two "gone" flags, set under the mutex, settle whether the session goes to the caller or is
 * closed by the thread.
 */
#include "engine/connectors/databases/oracle/logon.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace sorbel {

namespace {

using OraLogonAnswer = std::expected<std::unique_ptr<OracleSession>, std::string>;

// The one-shot channel between the logon thread (the only sender) and the caller (the only
// receiver).
struct OraLogonChannel {
  // Guards the fields below.
  std::mutex mu;
  std::condition_variable answered;
  std::optional<OraLogonAnswer> answer;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace

std::expected<std::unique_ptr<OracleSession>, std::string> oracle_connect(std::shared_ptr<OracleClient> client,
                                                                         const std::string& user,
                                                                         const std::string& password,
                                                                         const std::string& connect,
                                                                         std::chrono::milliseconds wait) {
  auto channel = std::make_shared<OraLogonChannel>();
  try {
    std::thread([channel, client, user, password, connect] {
      std::optional<OraLogonAnswer> answer;
      // An exception that left the thread function would end the process; here it becomes a
      // missing answer.
      try {
        answer = client->logon(user, password, connect);
      } catch (...) {
        answer.reset();
      }
      // Declared outside the locked block so that a late session's logoff, a call to the server,
      // does not hold the mutex.
      std::unique_ptr<OracleSession> late;
      {
        std::lock_guard lock(channel->mu);
        channel->sender_gone = true;
        if (answer && !channel->receiver_gone) {
          channel->answer = std::move(answer);
        } else if (answer && *answer) {
          late = std::move(**answer);  // nobody waits any more: logged off below, outside the lock
        }
      }
      channel->answered.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("the worker thread died before it answered"));
  }
  std::unique_lock lock(channel->mu);
  // The predicate covers spurious wakeups and an answer that came before the wait began.
  const bool ended = channel->answered.wait_for(lock, wait, [&] { return channel->sender_gone; });
  if (!ended) {
    // The lock is held again here, so the thread either stored its answer already or will see this
    // flag.
    channel->receiver_gone = true;
    return std::unexpected("the listener accepted the connection but Oracle did not complete the logon within " +
                           std::to_string(wait.count()) + "ms");
  }
  if (!channel->answer) return std::unexpected(std::string("the worker thread died before it answered"));
  return std::move(*channel->answer);
}

}  // namespace sorbel
