// libnats behind the NATS bridge.

#include "nats_bridge.h"

#include <nats/nats.h>

#include <climits>

namespace sorbel {

// Created only after a successful connect, so the functions below use the pointer without a null
// test. It owns the connection and has to be released through nats_bridge_connection_free.
struct NatsConnHandle {
  natsConnection* connection = nullptr;
};

// Owns the subscription but not the connection it was made on, which has its own handle.
struct NatsSubHandle {
  natsSubscription* subscription = nullptr;
};

namespace {

// The client's most specific description of `status`: the thread's last error text when it
// belongs to this status, else the status's own text.
std::string nats_status_description(natsStatus status) {
  natsStatus last = NATS_OK;
  // The last error is kept per thread, so this has to run on the thread of the failed call, before
  // another library call replaces the text.
  const char* text = nats_GetLastError(&last);
  if (last == status && text != nullptr && text[0] != '\0') return text;
  return natsStatus_GetText(status);
}

// Each step runs only while s is still NATS_OK, so the first failure decides the error text and
// every path reaches the clean-up of the options.
NatsConnHandle* nats_bridge_connect(const NatsConnectOptions& options, std::string* why) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char*> servers;
  bool tls = false;
  for (const std::string& server : options.servers) {
    servers.push_back(server.c_str());
    if (server.rfind("tls://", 0) == 0) tls = true;
  }
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  // Servers are tried in the order given instead of being shuffled.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, options.per_server_timeout_ms);
  // A lost connection stays lost: a reader then gets Ended from nats_bridge_next_message instead
  // of waiting through a reconnect in the background.
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, false);
  if (s == NATS_OK && tls) {
    s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK && !options.trust_roots_pem.empty())
      s = natsOptions_SetCATrustedCertificates(opts, options.trust_roots_pem.c_str());
    if (s == NATS_OK && !options.expected_hostname.empty())
      s = natsOptions_SetExpectedHostname(opts, options.expected_hostname.c_str());
  }
  natsConnection* connection = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&connection, opts);
  // The text is fetched before the options and the connection are destroyed, as those calls could
  // change the thread's last error.
  if (s != NATS_OK) *why = nats_status_description(s);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    natsConnection_Destroy(connection);
    return nullptr;
  }
  return new NatsConnHandle{connection};
}

void nats_bridge_connection_free(NatsConnHandle* handle) {
  if (handle == nullptr) return;
  natsConnection_Close(handle->connection);
  natsConnection_Destroy(handle->connection);
  delete handle;
}

std::int64_t nats_bridge_max_payload(NatsConnHandle* handle) {
  return natsConnection_GetMaxPayload(handle->connection);
}

bool nats_bridge_publish(NatsConnHandle* handle, const std::string& subject, std::string_view payload,
                         std::string* why) {
  // The library takes the length as an int, so a larger size would be mangled by the cast below.
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
    *why = natsStatus_GetText(NATS_MAX_PAYLOAD);
    return false;
  }
  natsStatus s = natsConnection_Publish(handle->connection, subject.c_str(), payload.data(),
                                        static_cast<int>(payload.size()));
  if (s != NATS_OK) *why = nats_status_description(s);
  return s == NATS_OK;
}

// A successful publish only means that the client took the bytes. The flush waits for the server's
// answer to a ping, which shows that the server has read what this connection sent before it.
bool nats_bridge_flush(NatsConnHandle* handle, std::int64_t timeout_ms, std::string* why) {
  natsStatus s = natsConnection_FlushTimeout(handle->connection, timeout_ms);
  if (s != NATS_OK) *why = nats_status_description(s);
  return s == NATS_OK;
}

NatsSubHandle* nats_bridge_subscribe(NatsConnHandle* handle, const std::string& subject, int pending_limit,
                                     std::string* why) {
  natsSubscription* subscription = nullptr;
  natsStatus s = natsConnection_SubscribeSync(&subscription, handle->connection, subject.c_str());
  // The limit counts messages; -1 lifts the limit on bytes, so only the count can cause drops.
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(subscription, pending_limit, -1);
  // The subscription exists on the server only once it has seen it: without this round trip a
  // message published right after the subscribe call could arrive before the subscription.
  if (s == NATS_OK) s = natsConnection_FlushTimeout(handle->connection, 30000);
  if (s != NATS_OK) {
    *why = nats_status_description(s);
    // The pointer is null if the subscribe itself failed and live if a later step did; the call
    // handles both.
    natsSubscription_Destroy(subscription);
    return nullptr;
  }
  return new NatsSubHandle{subscription};
}

void nats_bridge_subscription_free(NatsSubHandle* handle) {
  if (handle == nullptr) return;
  natsSubscription_Destroy(handle->subscription);
  delete handle;
}

// The subject and payload are written only for Message, and the error text only for Failed.
NatsWaitOutcome nats_bridge_next_message(NatsSubHandle* handle, std::int64_t timeout_ms, std::string* subject,
                                         std::string* payload, std::string* why) {
  for (;;) {
    natsMsg* message = nullptr;
    natsStatus s = natsSubscription_NextMsg(&message, handle->subscription, timeout_ms);
    switch (s) {
      case NATS_OK:
        *subject = natsMsg_GetSubject(message);
        // Copied by length, because a payload may contain zero bytes, and before the message that
        // owns the data is destroyed.
        payload->assign(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
        natsMsg_Destroy(message);
        return NatsWaitOutcome::Message;
      case NATS_TIMEOUT:
        return NatsWaitOutcome::TimedOut;
      case NATS_SLOW_CONSUMER:
        // Reported once when the pending limit dropped messages; what is pending still comes.
        continue;
      case NATS_CONNECTION_CLOSED:
      case NATS_INVALID_SUBSCRIPTION:
        return NatsWaitOutcome::Ended;
      default:
        *why = nats_status_description(s);
        return NatsWaitOutcome::Failed;
    }
  }
}

// Opens the library ahead of the first connect, with -1 for its default spin count; the status is
// not reported.
void nats_bridge_prepare() { (void)nats_Open(-1); }

// The messages lie end to end in text, and ends holds where each one stops: "abcde" with ends 2
// and 5 sends "ab" and "cde". The ends must not decrease, since a size is an unsigned difference.
// The result is the number of messages the client took, so on failure it is also the index of the
// one that failed, and a caller compares it with count.
std::size_t nats_bridge_publish_many(NatsConnHandle* handle, const std::string& subject, const char* text,
                                     const std::size_t* ends, std::size_t count, std::string* why) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = ends[i] - start;
    if (size > static_cast<std::size_t>(INT_MAX)) {
      *why = natsStatus_GetText(NATS_MAX_PAYLOAD);
      return i;
    }
    const natsStatus s =
        natsConnection_Publish(handle->connection, subject.c_str(), text + start, static_cast<int>(size));
    if (s != NATS_OK) {
      *why = nats_status_description(s);
      return i;
    }
    start = ends[i];
  }
  return count;
}

}  // namespace
}  // namespace sorbel

// C linkage and default visibility let a loader find this function by its plain name, while the
// bridge functions are reached through the table. The entries are positional and must keep the
// field order of NatsBridge. The table is static, so the pointer stays valid as long as the
// library is loaded.
extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_nats() {
  static const sorbel::NatsBridge table{&sorbel::nats_bridge_connect,       &sorbel::nats_bridge_connection_free,
                                        &sorbel::nats_bridge_max_payload,   &sorbel::nats_bridge_publish,
                                        &sorbel::nats_bridge_flush,         &sorbel::nats_bridge_subscribe,
                                        &sorbel::nats_bridge_subscription_free, &sorbel::nats_bridge_next_message,
                                        &sorbel::nats_bridge_prepare,       &sorbel::nats_bridge_publish_many};
  return &table;
}
