#include "engine/connectors/databases/arrow/flight/sql_client.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/base64_text.h"
#include "engine/base/bridge_module.h"
#include "engine/base/files/file_text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/connectors/databases/arrow/flight/flight_bridge/flight_bridge.h"

namespace sorbel {

namespace {

// The root stores of the common Linux distributions, in the order they are tried.
constexpr std::array<std::string_view, 3> kFlightSystemRootFiles{"/etc/ssl/certs/ca-certificates.crt",
                                                           "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"};
constexpr std::size_t kFlightRootFileCap = std::size_t{16} << 20;

void flight_append_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void flight_append_bytes_field(std::string& out, char key, std::string_view bytes) {
  if (bytes.empty()) return;
  out.push_back(key);
  flight_append_varint(out, bytes.size());
  out.append(bytes);
}

// A URI's host as the authority part can hold it: a reg-name or IPv4 address, or an IPv6
// address in brackets. Nothing is escaped, so whatever else the text holds is refused here,
// before any connection.
Result<void> flight_check_uri_host(std::string_view host) {
  if (host.empty()) return query_error("gizmosql: bad uri: empty host");
  for (char ch : host) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos)
      return query_error("gizmosql: bad uri: invalid uri character");
  }
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return query_error("gizmosql: bad uri: invalid authority");
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return query_error("gizmosql: bad uri: invalid authority");
    return {};
  }
  if (host.find_first_of(":@/?#[]") != std::string_view::npos) return query_error("gizmosql: bad uri: invalid authority");
  return {};
}

// The PEM roots a TLS connection trusts: the file the limits name, else the system's store. The
// extra CA file of the HTTP agent is deliberately not part of it.
Result<std::string> flight_trusted_roots(const GizmoSqlLimits& limits) {
  std::vector<std::string_view> files;
  if (!limits.roots_file.empty())
    files.push_back(limits.roots_file);
  else
    files.assign(kFlightSystemRootFiles.begin(), kFlightSystemRootFiles.end());
  for (std::string_view file : files) {
    auto text = read_utf8_text_file(std::string(file), kFlightRootFileCap);
    if (text && text->find("-----BEGIN CERTIFICATE-----") != std::string::npos) return std::move(*text);
  }
  return query_error(fmt::format("gizmosql: tls config: no trusted root certificates in {}",
                                 limits.roots_file.empty() ? "the system's store" : limits.roots_file));
}

Result<const FlightBridge*> load_flight_bridge() { return bridge_table<FlightBridge>("flight"); }

struct FlightChannelCloser {
  const FlightBridge* bridge;
  void* channel;
  ~FlightChannelCloser() {
    if (channel != nullptr) bridge->close(channel);
  }
  void* release() { return std::exchange(channel, nullptr); }
};

}  // namespace

std::string pack_statement_command(std::string_view type_url, std::string_view query) {
  std::string command;
  flight_append_bytes_field(command, 0x0A, query);
  std::string any;
  any.reserve(type_url.size() + command.size() + 12);
  flight_append_bytes_field(any, 0x0A, type_url);
  flight_append_bytes_field(any, 0x12, command);
  return any;
}

std::optional<std::int64_t> decode_put_update_result(std::string_view bytes) {
  std::size_t at = 0;
  auto varint = [&](std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= bytes.size()) return false;
      const auto b = static_cast<unsigned char>(bytes[at++]);
      out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  // Skips one value of `wire` type; groups nest, at most 100 deep.
  auto skip = [&](auto& self, std::uint32_t wire, std::uint32_t field, int depth) -> bool {
    std::uint64_t n = 0;
    switch (wire) {
      case 0: return varint(n);
      case 1:
        if (bytes.size() - at < 8) return false;
        at += 8;
        return true;
      case 2:
        if (!varint(n) || n > bytes.size() - at) return false;
        at += static_cast<std::size_t>(n);
        return true;
      case 3: {
        if (depth >= 100) return false;
        for (;;) {
          std::uint64_t key = 0;
          if (!varint(key) || key > 0xFFFFFFFFu || (key >> 3) == 0) return false;
          const auto w = static_cast<std::uint32_t>(key & 7);
          if (w == 4) return (key >> 3) == field;
          if (!self(self, w, static_cast<std::uint32_t>(key >> 3), depth + 1)) return false;
        }
      }
      case 5:
        if (bytes.size() - at < 4) return false;
        at += 4;
        return true;
      default: return false;
    }
  };
  std::int64_t count = 0;
  while (at < bytes.size()) {
    std::uint64_t key = 0;
    if (!varint(key) || key > 0xFFFFFFFFu || (key >> 3) == 0) return std::nullopt;
    const auto wire = static_cast<std::uint32_t>(key & 7);
    const auto field = static_cast<std::uint32_t>(key >> 3);
    if (field == 1) {
      std::uint64_t v = 0;
      if (wire != 0 || !varint(v)) return std::nullopt;
      count = static_cast<std::int64_t>(v);
      continue;
    }
    if (!skip(skip, wire, field, 0)) return std::nullopt;
  }
  return count;
}

std::string gizmosql_url(const GizmoSqlConnSpec& spec) {
  return fmt::format("{}://{}:{}", spec.tls ? "https" : "http", spec.host, spec.port);
}

std::string flight_status_text(int code, std::string_view message) {
  static constexpr std::array<std::string_view, 17> kDescriptions{
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials"};
  std::string text = code >= 0 && code < static_cast<int>(kDescriptions.size())
                         ? fmt::format("code: '{}'", kDescriptions[static_cast<std::size_t>(code)])
                         : fmt::format("code: 'Unknown error' ({})", code);
  if (!message.empty()) text += ", message: " + debug_quoted(message);
  return text;
}

Result<void> check_flight_metadata_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t') || c > 126) return query_error("gizmosql: bad token");
  }
  return {};
}

EngineError flight_call_error(std::string_view prefix, int code, std::string_view message, bool timed_out,
                              bool cancelled, std::chrono::milliseconds limit) {
  if (cancelled) return EngineError::cancelled();
  if (timed_out)
    return EngineError::query(fmt::format("{}: the server sent nothing for {} ms, the most this client waits", prefix,
                                          limit.count()));
  return EngineError::query(fmt::format("{}: {}", prefix, flight_status_text(code, message)));
}

GizmoSqlClient::GizmoSqlClient(const FlightBridge* bridge, void* channel, std::string authorization)
    : bridge_(bridge), channel_(channel), authorization_(std::move(authorization)) {}

GizmoSqlClient::GizmoSqlClient(GizmoSqlClient&& other) noexcept
    : bridge_(other.bridge_), channel_(std::exchange(other.channel_, nullptr)),
      authorization_(std::move(other.authorization_)) {}

GizmoSqlClient& GizmoSqlClient::operator=(GizmoSqlClient&& other) noexcept {
  if (this != &other) {
    if (channel_ != nullptr) bridge_->close(channel_);
    bridge_ = other.bridge_;
    channel_ = std::exchange(other.channel_, nullptr);
    authorization_ = std::move(other.authorization_);
  }
  return *this;
}

GizmoSqlClient::~GizmoSqlClient() {
  if (channel_ != nullptr) bridge_->close(channel_);
}

Result<GizmoSqlClient> gizmosql_connect(const GizmoSqlConnSpec& spec, const GizmoSqlLimits& limits) {
  TRY(flight_check_uri_host(spec.host));
  FlightChannelSpec channel_spec;
  channel_spec.host = spec.host;
  channel_spec.port = spec.port;
  channel_spec.tls = spec.tls;
  channel_spec.connect_timeout_ms = limits.connect_timeout.count();
  channel_spec.wait_timeout_ms = limits.wait_timeout.count();
  channel_spec.cancel = limits.cancel;
  if (spec.tls) {
    TRY_ASSIGN(channel_spec.roots_pem, flight_trusted_roots(limits));
  }
  TRY_ASSIGN(const FlightBridge* bridge, load_flight_bridge());

  FlightStatus opened;
  FlightChannelCloser channel{bridge, bridge->open(channel_spec, &opened)};
  if (channel.channel == nullptr) {
    if (opened.cancelled) return cancelled_error();
    if (opened.timed_out)
      return query_error(fmt::format("gizmosql: connect {}: no connection within {} ms", gizmosql_url(spec),
                                     limits.connect_timeout.count()));
    return query_error(fmt::format("gizmosql: connect {}: {}", gizmosql_url(spec),
                                   opened.message.empty() ? "transport error" : opened.message));
  }

  const std::string basic = "Basic " + encode_base64(spec.username + ":" + spec.password);
  if (!check_flight_metadata_value(basic)) return query_error("gizmosql: bad auth header");
  std::string token;
  bool has_token = false;
  const FlightStatus shook = bridge->handshake(channel.channel, basic, &token, &has_token);
  if (!has_token) {
    if (shook.cancelled) return cancelled_error();
    if (shook.timed_out)
      return query_error(fmt::format("gizmosql: authentication failed: the server did not answer within {} ms",
                                     limits.connect_timeout.count()));
    if (!shook.ok())
      return query_error("gizmosql: authentication failed: " + flight_status_text(shook.code, shook.message));
    return query_error("gizmosql: server did not return an authorization token");
  }
  if (!check_flight_metadata_value(token)) return query_error("gizmosql: server did not return an authorization token");
  return GizmoSqlClient(bridge, channel.release(), std::move(token));
}

Result<std::int64_t> gizmosql_execute_update(const GizmoSqlConnSpec& spec, std::span<const std::string> statements,
                                             const GizmoSqlLimits& limits) {
  TRY_ASSIGN(GizmoSqlClient client, gizmosql_connect(spec, limits));
  std::int64_t total = 0;
  for (const std::string& statement : statements) {
    if (is_unicode_blank(statement)) continue;
    if (limits.cancel != nullptr && limits.cancel->load()) return cancelled_error();
    TRY(check_flight_metadata_value(client.authorization()));
    const FlightPutResult put = client.bridge().do_put_command(
        client.channel(), client.authorization(), pack_statement_command(kCommandStatementUpdateUrl, statement));
    if (!put.status.ok()) {
      // A server that failed the statement before any result is the call's failure; after one,
      // the statement ran and the failure came while the rest of the answer was read.
      return std::unexpected(flight_call_error(put.results == 0 ? "gizmosql: do_put" : "gizmosql: do_put drain",
                                               put.status.code, put.status.message, put.status.timed_out,
                                               put.status.cancelled, limits.wait_timeout));
    }
    // Only the first result counts; one that does not decode counts nothing.
    if (put.results > 0 && !put.first_metadata.empty())
      if (std::optional<std::int64_t> count = decode_put_update_result(put.first_metadata)) total += *count;
  }
  return total;
}

}  // namespace sorbel
