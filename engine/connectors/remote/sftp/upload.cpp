#include "engine/connectors/remote/sftp/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "engine/connectors/remote/ftp/export.h"
#include "engine/base/unique_fd.h"

namespace sorbel {

namespace {

// SFTP version 3 packet types and flags (draft-ietf-secsh-filexfer-02).
constexpr unsigned char kFxpInit = 1, kFxpVersion = 2, kFxpOpen = 3, kFxpClose = 4, kFxpWrite = 6,
                        kFxpRemove = 13, kFxpRename = 18, kFxpStatus = 101, kFxpHandle = 102,
                        kFxpExtended = 200, kFxpExtendedReply = 201;
constexpr std::uint32_t kFxfWrite = 0x02, kFxfCreat = 0x08, kFxfTrunc = 0x10, kFxfExcl = 0x20;
constexpr std::size_t kMaxInFlight = 64;
constexpr std::size_t kMaxWriteBytes = 256 * 1024;
constexpr std::size_t kDefaultWriteBytes = 32000;
// No reply this client waits for is anywhere near this large.
constexpr std::uint32_t kMaxReplyPacket = 1024 * 1024;

void sftp_put_u8(std::string& out, unsigned char v) { out.push_back(static_cast<char>(v)); }
void sftp_put_u32be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void sftp_put_u64be(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void sftp_put_str(std::string& out, std::string_view s) {
  sftp_put_u32be(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

struct SftpCursor {
  std::string_view rest;
  bool ok = true;
  std::uint32_t u32() {
    if (rest.size() < 4) {
      ok = false;
      return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    rest.remove_prefix(4);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::string_view str() {
    const std::uint32_t n = u32();
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    std::string_view out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  }
};

std::string sftp_status_words(std::uint32_t code) {
  switch (code) {
    case 1: return "end of file";
    case 2: return "no such file";
    case 3: return "permission denied";
    case 4: return "failure";
    case 5: return "bad message";
    case 6: return "no connection";
    case 7: return "connection lost";
    case 8: return "operation unsupported";
    default: return fmt::format("status {}", code);
  }
}

struct SftpReply {
  unsigned char type = 0;
  std::uint32_t id = 0;
  std::string body;  // after the id
};

// SFTP spoken over the subsystem channel.
class SftpWire {
 public:
  explicit SftpWire(SshChannelStream& stream) : stream_(stream) {}

  std::expected<void, std::string> send(unsigned char type, const std::string& payload) {
    std::string packet;
    packet.reserve(payload.size() + 5);
    sftp_put_u32be(packet, static_cast<std::uint32_t>(payload.size() + 1));
    sftp_put_u8(packet, type);
    packet += payload;
    return stream_.write_all(packet.data(), packet.size());
  }

  std::uint32_t next_id() { return ++id_; }

  std::expected<SftpReply, std::string> receive() {
    auto header = read_exact(5);
    if (!header) return std::unexpected(std::move(header.error()));
    SftpCursor c{*header};
    const std::uint32_t length = c.u32();
    if (length < 1 || length > kMaxReplyPacket) return std::unexpected(fmt::format("bad packet length {}", length));
    SftpReply reply;
    reply.type = static_cast<unsigned char>((*header)[4]);
    auto body = read_exact(length - 1);
    if (!body) return std::unexpected(std::move(body.error()));
    if (reply.type == kFxpVersion) {
      reply.body = std::move(*body);
      return reply;
    }
    SftpCursor b{*body};
    reply.id = b.u32();
    if (!b.ok) return std::unexpected(std::string("bad packet"));
    reply.body = std::string(b.rest);
    return reply;
  }

  // The status of a request: none for OK, else the server's words.
  static std::optional<std::string> status_error(const SftpReply& reply) {
    if (reply.type != kFxpStatus) return fmt::format("unexpected packet type {}", reply.type);
    SftpCursor c{reply.body};
    const std::uint32_t code = c.u32();
    if (!c.ok) return std::string("bad status packet");
    if (code == 0) return std::nullopt;
    std::string message(c.str());
    return c.ok && !message.empty() ? fmt::format("{} ({})", message, sftp_status_words(code)) : sftp_status_words(code);
  }

  // Sends one request and waits for its reply (nothing else may be in flight).
  std::expected<SftpReply, std::string> call(unsigned char type, std::uint32_t id, const std::string& payload) {
    if (auto sent = send(type, payload); !sent) return std::unexpected(std::move(sent.error()));
    auto reply = receive();
    if (!reply) return reply;
    if (reply->id != id) return std::unexpected(fmt::format("reply for request {} while waiting for {}", reply->id, id));
    return reply;
  }

 private:
  std::expected<std::string, std::string> read_exact(std::size_t n) {
    while (buffer_.size() < n) {
      char chunk[64 * 1024];
      auto got = stream_.read_some(chunk, sizeof chunk);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) return std::unexpected(std::string("the server closed the SFTP channel"));
      buffer_.append(chunk, *got);
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  SshChannelStream& stream_;
  std::uint32_t id_ = 0;
  std::string buffer_;
};

struct SftpUploadState {
  bool posix_rename = false;
  std::size_t write_bytes = kDefaultWriteBytes;
};

std::expected<SftpUploadState, std::string> sftp_start_session(SftpWire& wire) {
  std::string init;
  sftp_put_u32be(init, 3);
  if (auto sent = wire.send(kFxpInit, init); !sent) return std::unexpected("sftp session: " + sent.error());
  auto version = wire.receive();
  if (!version) return std::unexpected("sftp session: " + version.error());
  if (version->type != kFxpVersion) return std::unexpected(std::string("sftp session: no version reply"));
  SftpUploadState state;
  bool limits = false;
  SftpCursor c{version->body};
  c.u32();
  while (c.ok && !c.rest.empty()) {
    const std::string_view name = c.str();
    c.str();
    if (name == "posix-rename@openssh.com") state.posix_rename = true;
    if (name == "limits@openssh.com") limits = true;
  }
  if (limits) {
    const std::uint32_t id = wire.next_id();
    std::string payload;
    sftp_put_u32be(payload, id);
    sftp_put_str(payload, "limits@openssh.com");
    auto reply = wire.call(kFxpExtended, id, payload);
    if (!reply) return std::unexpected("sftp session: " + reply.error());
    if (reply->type == kFxpExtendedReply) {
      SftpCursor r{reply->body};
      r.u64();
      r.u64();
      const std::uint64_t max_write = r.u64();
      if (r.ok && max_write > 0) state.write_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(max_write, kMaxWriteBytes));
    }
  }
  return state;
}

std::expected<void, std::string> sftp_simple_request(SftpWire& wire, unsigned char type,
                                                std::initializer_list<std::string_view> strings) {
  const std::uint32_t id = wire.next_id();
  std::string payload;
  sftp_put_u32be(payload, id);
  for (std::string_view s : strings) sftp_put_str(payload, s);
  auto reply = wire.call(type, id, payload);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto error = SftpWire::status_error(*reply)) return std::unexpected(std::move(*error));
  return {};
}

std::string sftp_temporary_name(const std::string& remote_path) {
  const std::size_t slash = remote_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : remote_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
  return fmt::format("{}.{}.sorbel-{}.part", folder, name, remote_random_hex(8));
}

std::expected<void, std::string> upload_over_wire(SftpWire& wire, const SftpSinkSettings& settings,
                                                  const std::filesystem::path& local_file) {
  auto started = sftp_start_session(wire);
  if (!started) return std::unexpected(std::move(started.error()));
  const std::string& target = settings.remotePath;
  const std::string temporary = sftp_temporary_name(target);

  std::string handle;
  {
    const std::uint32_t id = wire.next_id();
    std::string payload;
    sftp_put_u32be(payload, id);
    sftp_put_str(payload, temporary);
    sftp_put_u32be(payload, kFxfWrite | kFxfCreat | kFxfTrunc | kFxfExcl);
    sftp_put_u32be(payload, 0);  // no attributes: the server's defaults apply
    auto reply = wire.call(kFxpOpen, id, payload);
    if (!reply) return std::unexpected(fmt::format("create {}: {}", target, reply.error()));
    if (reply->type != kFxpHandle) {
      auto error = SftpWire::status_error(*reply);
      return std::unexpected(fmt::format("create {}: {}", target, error.value_or("no handle")));
    }
    SftpCursor c{reply->body};
    handle = std::string(c.str());
    if (!c.ok) return std::unexpected(fmt::format("create {}: bad handle", target));
  }
  // From here on a failure removes the temporary file again when the connection still works.
  bool renamed = false;
  struct Cleanup {
    SftpWire& wire;
    const std::string& temporary;
    bool& renamed;
    bool connection_ok = true;
    ~Cleanup() {
      if (!renamed && connection_ok) (void)sftp_simple_request(wire, kFxpRemove, {temporary});
    }
  } cleanup{wire, temporary, renamed};

  const int fd = ::open(local_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open temp {}: {}", local_file.string(), std::strerror(errno)));
  const UniqueFd owned(fd);

  std::deque<std::uint32_t> in_flight;
  auto await_one = [&]() -> std::expected<void, std::string> {
    auto reply = wire.receive();
    if (!reply) {
      cleanup.connection_ok = false;
      return std::unexpected(std::move(reply.error()));
    }
    if (in_flight.empty() || reply->id != in_flight.front()) {
      cleanup.connection_ok = false;
      return std::unexpected(fmt::format("reply for request {} out of order", reply->id));
    }
    in_flight.pop_front();
    if (auto error = SftpWire::status_error(*reply)) {
      // The statuses of the writes still in flight come first; only then can the temporary file
      // be removed with a request of its own.
      while (!in_flight.empty() && cleanup.connection_ok) {
        auto late = wire.receive();
        if (!late || late->id != in_flight.front()) cleanup.connection_ok = false;
        else in_flight.pop_front();
      }
      return std::unexpected(std::move(*error));
    }
    return {};
  };
  std::string data(started->write_bytes, '\0');
  std::uint64_t offset = 0;
  while (true) {
    std::size_t filled = 0;
    while (filled < data.size()) {
      const ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(fmt::format("write {}: {}", target, std::strerror(errno)));
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled == 0) break;
    if (in_flight.size() >= kMaxInFlight) {
      if (auto done = await_one(); !done) return std::unexpected(fmt::format("write {}: {}", target, done.error()));
    }
    const std::uint32_t id = wire.next_id();
    std::string payload;
    payload.reserve(filled + handle.size() + 24);
    sftp_put_u32be(payload, id);
    sftp_put_str(payload, handle);
    sftp_put_u64be(payload, offset);
    sftp_put_str(payload, std::string_view(data.data(), filled));
    if (auto sent = wire.send(kFxpWrite, payload); !sent) {
      cleanup.connection_ok = false;
      return std::unexpected(fmt::format("write {}: {}", target, sent.error()));
    }
    in_flight.push_back(id);
    offset += filled;
    if (filled < data.size()) break;
  }
  while (!in_flight.empty()) {
    if (auto done = await_one(); !done) return std::unexpected(fmt::format("write {}: {}", target, done.error()));
  }
  if (auto closed = sftp_simple_request(wire, kFxpClose, {handle}); !closed)
    return std::unexpected(fmt::format("close {}: {}", target, closed.error()));

  std::expected<void, std::string> moved;
  if (started->posix_rename) {
    const std::uint32_t id = wire.next_id();
    std::string payload;
    sftp_put_u32be(payload, id);
    sftp_put_str(payload, "posix-rename@openssh.com");
    sftp_put_str(payload, temporary);
    sftp_put_str(payload, target);
    auto reply = wire.call(kFxpExtended, id, payload);
    if (!reply) moved = std::unexpected(std::move(reply.error()));
    else if (auto error = SftpWire::status_error(*reply)) moved = std::unexpected(std::move(*error));
  } else {
    // Plain RENAME refuses an existing target on most servers.
    (void)sftp_simple_request(wire, kFxpRemove, {target});
    moved = sftp_simple_request(wire, kFxpRename, {temporary, target});
  }
  if (!moved) return std::unexpected(fmt::format("rename {}: {}", target, moved.error()));
  renamed = true;
  return {};
}

}  // namespace

std::expected<void, std::string> sftp_upload_rows(const SftpSinkSettings& settings,
                                                  const std::filesystem::path& local_file,
                                                  const std::atomic<bool>* cancel) {
  SftpConnectOptions options;
  options.auth_failed_suffix = " (check credentials / host fingerprint)";
  options.cancel = cancel;
  return ssh_connect_sftp_channel(settings.credentials, settings.host, settings.port, settings.user, options,
                                  [&](SshChannelStream& stream) -> std::expected<void, std::string> {
                                    SftpWire wire(stream);
                                    return upload_over_wire(wire, settings, local_file);
                                  });
}

}  // namespace sorbel
