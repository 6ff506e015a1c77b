// hiredis behind the Redis bridge.

#include "redis_bridge.h"

#include <hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace sorbel {

struct RedisConnHandle {
  redisContext* context = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

timeval redis_timeval(std::int64_t ms) {
  ms = std::max<std::int64_t>(ms, 1);  // a zero time-out would mean "wait for ever"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

RedisConnHandle* redis_bridge_connect(const std::string& host, int port, std::int64_t connect_timeout_ms,
                                      std::string* why) {
  redisContext* context = redisConnectWithTimeout(host.c_str(), port, redis_timeval(connect_timeout_ms));
  if (context == nullptr) {
    *why = "cannot allocate the client";
    return nullptr;
  }
  if (context->err != 0) {
    *why = context->errstr;
    redisFree(context);
    return nullptr;
  }
  // A connection the server end silently dropped is noticed instead of waiting for ever.
  redisEnableKeepAlive(context);
  return new RedisConnHandle{context};
}

void redis_bridge_connection_free(RedisConnHandle* handle) {
  if (handle == nullptr) return;
  redisFree(handle->context);
  delete handle;
}

RedisReply redis_convert(const redisReply* reply) {
  RedisReply out;
  switch (reply->type) {
    case REDIS_REPLY_STATUS:
      out.kind = RedisReplyKind::Status;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReplyKind::Error;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReplyKind::String;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReplyKind::Integer;
      out.text = std::to_string(reply->integer);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReplyKind::Array;
      out.elements.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i) out.elements.push_back(redis_convert(reply->element[i]));
      break;
    default:
      out.kind = RedisReplyKind::Nil;
      break;
  }
  return out;
}

// The description of an I/O failure of the context: a read or write that ran out of time says
// so with the limit, rather than as the socket's "Resource temporarily unavailable".
std::string redis_io_failure(const redisContext* context, int saved_errno, Clock::time_point deadline,
                             std::int64_t limit_ms) {
  if (context->err == REDIS_ERR_IO &&
      (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || Clock::now() >= deadline))
    return "no answer within " + std::to_string(limit_ms) + " ms";
  if (context->err == REDIS_ERR_EOF) return "the server closed the connection";
  return context->errstr;
}

// Bounds the next socket read or write by what is left of the exchange's time; false when
// nothing is left.
bool redis_arm_timeout(redisContext* context, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  return redisSetTimeout(context, redis_timeval(left)) == REDIS_OK;
}

bool redis_bridge_send(RedisConnHandle* handle, const std::string& commands, std::int64_t time_limit_ms,
                       std::string* why) {
  redisContext* context = handle->context;
  const std::int64_t limit_ms = std::max<std::int64_t>(time_limit_ms, 1);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  if (commands.empty()) return true;
  if (redisAppendFormattedCommand(context, commands.data(), commands.size()) != REDIS_OK) {
    *why = context->errstr;
    return false;
  }
  int done = 0;
  while (done == 0) {
    if (!redis_arm_timeout(context, deadline)) {
      *why = "no answer within " + std::to_string(limit_ms) + " ms";
      return false;
    }
    if (redisBufferWrite(context, &done) == REDIS_ERR) {
      *why = redis_io_failure(context, errno, deadline, limit_ms);
      return false;
    }
  }
  return true;
}

bool redis_bridge_receive(RedisConnHandle* handle, const RedisReceiveRequest& request, RedisExchangeResult* result,
                          std::string* why) {
  redisContext* context = handle->context;
  const std::int64_t limit_ms = std::max<std::int64_t>(request.time_limit_ms, 1);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  if (request.keep_replies) result->replies.reserve(request.count);
  for (std::size_t i = 0; i < request.count; ++i) {
    void* raw = nullptr;
    for (;;) {
      if (redisGetReplyFromReader(context, &raw) == REDIS_ERR) {
        *why = context->errstr;
        return false;
      }
      if (raw != nullptr) break;
      if (!redis_arm_timeout(context, deadline)) {
        *why = "no answer within " + std::to_string(limit_ms) + " ms";
        return false;
      }
      if (redisBufferRead(context) == REDIS_ERR) {
        *why = redis_io_failure(context, errno, deadline, limit_ms);
        return false;
      }
      const redisReader* reader = context->reader;
      if (request.max_reply_bytes > 0 && reader->len - reader->pos > request.max_reply_bytes) {
        *why = "a reply is larger than " + std::to_string(request.max_reply_bytes) + " bytes";
        return false;
      }
    }
    const auto* reply = static_cast<const redisReply*>(raw);
    if (request.keep_replies) {
      result->replies.push_back(redis_convert(reply));
    } else if (reply->type == REDIS_REPLY_ERROR) {
      if (result->error_replies++ == 0) result->first_error.assign(reply->str, reply->len);
    }
    freeReplyObject(raw);
  }
  return true;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_redis() {
  static const sorbel::RedisBridge table{&sorbel::redis_bridge_connect, &sorbel::redis_bridge_connection_free,
                                         &sorbel::redis_bridge_send, &sorbel::redis_bridge_receive};
  return &table;
}
