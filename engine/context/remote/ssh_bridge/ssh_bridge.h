#pragma once
// The libssh bridge: SSH sessions, the "sftp" channel and the SFTP calls the SFTP client makes,
// loaded on the first SFTP connection. libssh maps a dozen libraries (Kerberos, TLS) at every
// start of a program that links it. Plain standard types only; no libssh or engine type. Every
// handle is owned by the bridge and released by its own free function, which the caller calls
// on every path.

#include <cstdint>
#include <optional>
#include <string>

namespace sorbel {

struct SshSessionHandle;
struct SshKeyHandle;
struct SshChannelHandle;
struct SftpHandle;
struct SftpDirHandle;
struct SftpFileHandle;

enum class SshAuthOutcome : int { Success, Refused, Error };

// One directory entry or stat answer, with the attributes the server sent.
struct SftpAttributes {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> modified;  // Unix seconds
  std::optional<std::uint32_t> permissions;
};

struct SshBridge {
  SshSessionHandle* (*session_new)();
  void (*session_free)(SshSessionHandle* session);
  // The session's last error, or "unknown SSH error".
  std::string (*error_text)(SshSessionHandle* session);
  // Hands the connected socket `fd` to the session (false: it stays the caller's), then sets
  // host, port, user and libssh's own time-out, and keeps the machine's SSH configuration and
  // known-hosts files out: 0 done, 1 the socket was refused, 2 another option was refused.
  int (*configure)(SshSessionHandle* session, int fd, const std::string& host, unsigned port,
                   const std::string& user, long timeout_s);
  bool (*connect)(SshSessionHandle* session);
  // The server key's OpenSSH fingerprint ("SHA256:..."), or the reason it could not be read.
  bool (*server_fingerprint)(SshSessionHandle* session, std::string* fingerprint, std::string* why);
  // A private key from its text (OpenSSH, PEM or PKCS#8); null when it cannot be read.
  SshKeyHandle* (*import_private_key)(const std::string& text, const std::string& passphrase);
  void (*key_free)(SshKeyHandle* key);
  SshAuthOutcome (*auth_publickey)(SshSessionHandle* session, const std::string& user, SshKeyHandle* key);
  SshAuthOutcome (*auth_password)(SshSessionHandle* session, const std::string& user,
                                  const std::string& password);
  // A session channel with the "sftp" subsystem requested. Null on failure, `step` set to 1
  // (the channel did not open) or 2 (the subsystem was refused).
  SshChannelHandle* (*open_sftp_channel)(SshSessionHandle* session, int* step);
  void (*channel_free)(SshChannelHandle* channel);
  // Blocking read: the count, 0, or -1 on an error.
  int (*channel_read)(SshChannelHandle* channel, char* data, std::uint32_t size);
  // True when the channel reached its end or is closed.
  bool (*channel_ended)(SshChannelHandle* channel);
  // The count written, or -1 on an error.
  int (*channel_write)(SshChannelHandle* channel, const char* data, std::uint32_t size);
  // Starts SFTP on the channel, which the SFTP session owns from then on (on failure too).
  SftpHandle* (*sftp_start)(SshSessionHandle* session, SshChannelHandle* channel);
  void (*sftp_free)(SftpHandle* sftp);
  // The SFTP status of the last request in words, or the SSH layer's text.
  std::string (*sftp_error_text)(SftpHandle* sftp, SshSessionHandle* session);
  SftpDirHandle* (*open_dir)(SftpHandle* sftp, const std::string& path);
  // The next entry; false at the end or on an error (dir_eof tells them apart).
  bool (*read_dir)(SftpHandle* sftp, SftpDirHandle* dir, SftpAttributes* entry);
  bool (*dir_eof)(SftpDirHandle* dir);
  void (*close_dir)(SftpDirHandle* dir);
  bool (*stat)(SftpHandle* sftp, const std::string& path, SftpAttributes* attributes);
  SftpFileHandle* (*open_read)(SftpHandle* sftp, const std::string& path);
  // The count read, 0 at the end, or -1 on an error.
  long long (*read_file)(SftpFileHandle* file, char* data, std::size_t size);
  void (*close_file)(SftpFileHandle* file);
};

}  // namespace sorbel
