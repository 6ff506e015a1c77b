#include "engine/connectors/services/redis/client.h"

#include <fmt/format.h>

#include <charconv>

#include "engine/base/bridge_module.h"
#include "engine/base/text.h"
#include "engine/context/http/agent.h"

namespace sorbel {

namespace {

constexpr std::string_view kRedisUrlForm = "redis://[user:password@]host[:port][/database]";

bool redis_host_acceptable(std::string_view host) {
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '/' || c == '@' || c == '[' || c == ']') return false;
  }
  return !host.empty();
}

class BridgeRedisLink final : public RedisLink {
 public:
  BridgeRedisLink(const RedisBridge* bridge, RedisConnHandle* handle, std::int64_t command_ms)
      : bridge_(bridge), handle_(handle), command_ms_(command_ms) {}
  ~BridgeRedisLink() override { bridge_->connection_free(handle_); }
  BridgeRedisLink(const BridgeRedisLink&) = delete;
  BridgeRedisLink& operator=(const BridgeRedisLink&) = delete;

  std::expected<void, std::string> send(const RedisBatch& batch) override {
    std::string why;
    if (!bridge_->send(handle_, batch.commands, command_ms_, &why)) return std::unexpected(std::move(why));
    return {};
  }

  std::expected<RedisExchangeResult, std::string> receive(std::size_t count, bool keep_replies) override {
    RedisReceiveRequest request;
    request.count = count;
    request.time_limit_ms = command_ms_;
    request.max_reply_bytes = kRedisMaxReplyBytes;
    request.keep_replies = keep_replies;
    RedisExchangeResult result;
    std::string why;
    if (!bridge_->receive(handle_, request, &result, &why)) return std::unexpected(std::move(why));
    return result;
  }

 private:
  const RedisBridge* bridge_;
  RedisConnHandle* handle_;
  std::int64_t command_ms_;
};

}  // namespace

std::expected<RedisAddress, std::string> parse_redis_url(std::string_view url) {
  url = trim_view(url);
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return std::unexpected(fmt::format("the address must begin with redis:// ({})", kRedisUrlForm));
  const std::string scheme = ascii_lower(url.substr(0, scheme_end));
  if (scheme == "rediss")
    return std::unexpected(std::string(
        "rediss:// (Redis over TLS) is not supported: this build's Redis client speaks plain TCP only. Use "
        "redis:// on a trusted network, or reach the server through a TLS tunnel"));
  if (scheme != "redis")
    return std::unexpected(fmt::format("the scheme {}:// is not a Redis address; write {}",
                                       debug_quoted(scheme.substr(0, 32)), kRedisUrlForm));
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  RedisAddress address;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const std::size_t colon = userinfo.find(':');
    auto user = percent_decode_strict(userinfo.substr(0, colon));
    auto password = colon == std::string_view::npos ? std::optional<std::string>(std::string())
                                                    : percent_decode_strict(userinfo.substr(colon + 1));
    if (!user || !password)
      return std::unexpected(std::string("the user information of the address has a malformed %-escape"));
    if (password->empty() && !user->empty())
      return std::unexpected(
          fmt::format("the address names a user but no password; write {}", kRedisUrlForm));
    address.user = std::move(*user);
    if (!password->empty()) address.password = std::move(*password);
  }

  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("the address has an IPv6 host without its closing \"]\""));
    address.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("the address has text after its IPv6 host"));
      port_text = after.substr(1);
      has_port = true;
    }
    if (address.host.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string::npos || address.host.empty())
      return std::unexpected(std::string("the address's host in brackets is not an IPv6 address"));
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
      return std::unexpected(std::string("write an IPv6 host in brackets, as in redis://[::1]:6379"));
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (address.host.empty()) return std::unexpected(fmt::format("the address has no host; write {}", kRedisUrlForm));
    if (!redis_host_acceptable(address.host))
      return std::unexpected(std::string("the address's host has a character no host name has"));
  }
  if (has_port) {
    const auto port = parse_unsigned_decimal(port_text, 65535);
    if (!port || *port == 0 || port_text.starts_with('+'))
      return std::unexpected(std::string("the address's port must be a number from 1 to 65535"));
    address.port = static_cast<int>(*port);
  }

  if (tail.starts_with('?') || tail.starts_with('#') || tail.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(fmt::format("the address has a query or fragment, which is not read; write {}",
                                       kRedisUrlForm));
  if (tail.starts_with('/')) tail.remove_prefix(1);
  if (!tail.empty()) {
    const auto database = parse_unsigned_decimal(tail, 0x7fffffff);
    if (!database || tail.starts_with('+'))
      return std::unexpected(std::string("the address's database must be a number, as in redis://host:6379/0"));
    address.database = *database;
  }
  return address;
}

void RedisBatch::add(std::initializer_list<std::string_view> args) {
  char digits[24];
  auto append_count = [&](char lead, std::size_t n) {
    commands.push_back(lead);
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    commands.append(digits, end);
    commands.append("\r\n", 2);
  };
  append_count('*', args.size());
  for (std::string_view arg : args) {
    append_count('$', arg.size());
    commands.append(arg);
    commands.append("\r\n", 2);
  }
  ++count;
}

std::string redis_masked(std::string text, const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return text;
  for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3))
    text.replace(at, secret->size(), "***");
  return text;
}

std::expected<std::unique_ptr<RedisLink>, RedisOpenFailure> open_redis_link(std::string_view url,
                                                                            const RedisTimeouts& timeouts) {
  auto address = parse_redis_url(url);
  if (!address) return std::unexpected(RedisOpenFailure{false, std::move(address.error())});

  // The workspace's network allow-list holds for Redis as for every HTTP request.
  HttpPolicyHooks hooks = installed_http_policy_hooks();
  if (hooks.allow_list_in_force && hooks.allow_list_in_force() && hooks.check_resolve) {
    const std::string host_port = address->host.find(':') != std::string::npos
                                      ? fmt::format("[{}]:{}", address->host, address->port)
                                      : fmt::format("{}:{}", address->host, address->port);
    if (auto refusal = hooks.check_resolve(host_port)) return std::unexpected(RedisOpenFailure{true, *refusal});
  }

  auto bridge = bridge_table<RedisBridge>("redis");
  if (!bridge) return std::unexpected(RedisOpenFailure{false, bridge.error().message()});
  std::string why;
  RedisConnHandle* handle = (*bridge)->connect(address->host, address->port, timeouts.connect_ms, &why);
  if (handle == nullptr) return std::unexpected(RedisOpenFailure{true, std::move(why)});
  auto link = std::make_unique<BridgeRedisLink>(*bridge, handle, timeouts.command_ms);

  RedisBatch hello;
  if (address->password) {
    if (address->user.empty()) hello.add({"AUTH", *address->password});
    else hello.add({"AUTH", address->user, *address->password});
  }
  const std::string database = std::to_string(address->database);
  if (address->database != 0) hello.add({"SELECT", database});
  if (hello.count == 0) return link;
  auto answered = link->exchange(hello, true);
  if (!answered) return std::unexpected(RedisOpenFailure{true, redis_masked(answered.error(), address->password)});
  std::size_t index = 0;
  if (address->password) {
    const RedisReply& auth = answered->replies.at(index++);
    // A server that does not know AUTH echoes its arguments, the password among them.
    if (auth.kind == RedisReplyKind::Error)
      return std::unexpected(RedisOpenFailure{true, "AUTH: " + redis_masked(auth.text, address->password)});
  }
  if (address->database != 0) {
    const RedisReply& select = answered->replies.at(index);
    if (select.kind == RedisReplyKind::Error)
      return std::unexpected(
          RedisOpenFailure{true, fmt::format("SELECT {}: {}", database, redis_masked(select.text, address->password))});
  }
  return link;
}

}  // namespace sorbel
