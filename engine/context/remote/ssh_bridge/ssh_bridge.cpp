/*
 * Adapts libssh to a table of plain function pointers, so that a caller needs neither libssh's
 * headers nor its types. The caller fetches the table once and then works in order: create and
 * configure a session, connect, read the host key, authenticate, open the channel. From there it
 * either reads and writes the channel's bytes itself or gives the channel to an SFTP session for
 * directory, stat and file calls. Failures come back as null, false, a negative count or a code,
 * and the text is fetched separately from the session. No function here keeps state of its own; it
 * all lives in the handles.
 */
#include "ssh_bridge.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

namespace sorbel {
namespace {

// The handles are libssh's own pointers under the bridge's names.
ssh_session ssh(SshSessionHandle* s) { return reinterpret_cast<ssh_session>(s); }
ssh_key key(SshKeyHandle* k) { return reinterpret_cast<ssh_key>(k); }
ssh_channel channel(SshChannelHandle* c) { return reinterpret_cast<ssh_channel>(c); }
sftp_session sftp(SftpHandle* s) { return reinterpret_cast<sftp_session>(s); }
sftp_dir dir(SftpDirHandle* d) { return reinterpret_cast<sftp_dir>(d); }
sftp_file file(SftpFileHandle* f) { return reinterpret_cast<sftp_file>(f); }

SshSessionHandle* session_new() { return reinterpret_cast<SshSessionHandle*>(ssh_new()); }
void session_free(SshSessionHandle* s) {
  if (s != nullptr) ssh_free(ssh(s));
}

// The text is copied because libssh keeps the message inside the session. Ask for it before
// another call on the session can replace it and before the session is freed.
std::string error_text(SshSessionHandle* s) {
  const char* text = ssh_get_error(ssh(s));
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown SSH error");
}

// libssh reads the value through an untyped pointer, so its type must be the one the option
// expects: unsigned int for the port, long for the time-out, bool for the configuration switch. A
// wrong type would compile and be misread. libssh copies the value, so locals will do.
bool set_option(ssh_session session, ssh_options_e option, const void* value) {
  return ssh_options_set(session, option, value) == SSH_OK;
}

int configure(SshSessionHandle* s, int fd, const std::string& host, unsigned port,
              const std::string& user, long timeout_s) {
  socket_t socket = fd;
  // The socket goes first and has its own code, because the caller must know who closes it. After
  // a return of 1 it is still the caller's; after 2 the session already has it.
  if (!set_option(ssh(s), SSH_OPTIONS_FD, &socket)) return 1;
  const unsigned int port_number = port;
  const long timeout = timeout_s;
  const bool no = false;
  // The machine's own ~/.ssh configuration and known_hosts never decide where this connects or
  // which key it trusts: the caller's host-key policy does.
  if (!set_option(ssh(s), SSH_OPTIONS_HOST, host.c_str()) ||
      !set_option(ssh(s), SSH_OPTIONS_PORT, &port_number) ||
      !set_option(ssh(s), SSH_OPTIONS_USER, user.c_str()) ||
      !set_option(ssh(s), SSH_OPTIONS_TIMEOUT, &timeout) ||
      !set_option(ssh(s), SSH_OPTIONS_PROCESS_CONFIG, &no) ||
      !set_option(ssh(s), SSH_OPTIONS_KNOWNHOSTS, "/dev/null") ||
      !set_option(ssh(s), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null")) {
    return 2;
  }
  return 0;
}

bool connect(SshSessionHandle* s) { return ssh_connect(ssh(s)) == SSH_OK; }

// Makes the text in three steps (key, SHA-256 hash, printable form), each result allocated by
// libssh and released with its own function. On failure `why` is set and `fingerprint` is left
// untouched. It needs a connected session, since the key arrives during the key exchange.
bool server_fingerprint(SshSessionHandle* s, std::string* fingerprint, std::string* why) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(ssh(s), &raw) != SSH_OK || raw == nullptr) {
    *why = "no host key: " + error_text(s);
    return false;
  }
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  const int hashed = ssh_get_publickey_hash(raw, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
  // Once hashed, the key is no longer needed; freeing it before the result is tested covers both
  // outcomes.
  ssh_key_free(raw);
  if (hashed != 0) {
    *why = "cannot hash the host key";
    return false;
  }
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) {
    *why = "cannot format the host key's fingerprint";
    return false;
  }
  *fingerprint = text;
  ssh_string_free_char(text);
  return true;
}

// No passphrase callback is given, so libssh has nobody to ask: a wrong passphrase simply yields
// null. The caller owns the returned key and releases it with key_free.
SshKeyHandle* import_private_key(const std::string& text, const std::string& passphrase) {
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase.c_str(), nullptr, nullptr, &raw) != SSH_OK) {
    if (raw != nullptr) ssh_key_free(raw);
    return nullptr;
  }
  return reinterpret_cast<SshKeyHandle*>(raw);
}

void key_free(SshKeyHandle* k) {
  if (k != nullptr) ssh_key_free(key(k));
}

// Whatever is neither success nor error counts as Refused. That includes SSH_AUTH_PARTIAL, where
// the server accepted this method but demands a further one, so a half-finished login never passes
// for a finished one.
SshAuthOutcome auth_outcome(int auth) {
  if (auth == SSH_AUTH_SUCCESS) return SshAuthOutcome::Success;
  if (auth == SSH_AUTH_ERROR) return SshAuthOutcome::Error;
  return SshAuthOutcome::Refused;
}

SshAuthOutcome auth_publickey(SshSessionHandle* s, const std::string& user, SshKeyHandle* k) {
  return auth_outcome(ssh_userauth_publickey(ssh(s), user.c_str(), key(k)));
}

SshAuthOutcome auth_password(SshSessionHandle* s, const std::string& user, const std::string& password) {
  return auth_outcome(ssh_userauth_password(ssh(s), user.c_str(), password.c_str()));
}

// Both failure paths free the channel here, so a null return leaves the caller nothing to release.
// `step` is written only on failure.
SshChannelHandle* open_sftp_channel(SshSessionHandle* s, int* step) {
  ssh_channel c = ssh_channel_new(ssh(s));
  if (c == nullptr || ssh_channel_open_session(c) != SSH_OK) {
    if (c != nullptr) ssh_channel_free(c);
    *step = 1;
    return nullptr;
  }
  if (ssh_channel_request_subsystem(c, "sftp") != SSH_OK) {
    ssh_channel_free(c);
    *step = 2;
    return nullptr;
  }
  return reinterpret_cast<SshChannelHandle*>(c);
}

void channel_free(SshChannelHandle* c) {
  if (c != nullptr) ssh_channel_free(channel(c));
}

int channel_read(SshChannelHandle* c, char* data, std::uint32_t size) {
  // The final 0 selects the channel's normal output rather than its stderr stream.
  const int got = ssh_channel_read(channel(c), data, size, 0);
  return got == SSH_ERROR ? -1 : got;
}

// Helps the caller interpret a read that returned 0: an end sent by the server and a closed
// channel both count as ended.
bool channel_ended(SshChannelHandle* c) {
  return ssh_channel_is_eof(channel(c)) || !ssh_channel_is_open(channel(c));
}

int channel_write(SshChannelHandle* c, const char* data, std::uint32_t size) {
  // libssh may accept fewer bytes than offered, so the caller has to go by the returned count.
  const int wrote = ssh_channel_write(channel(c), data, size);
  return wrote == SSH_ERROR ? -1 : wrote;
}

// The channel changes owner here. If no SFTP session can be made, the channel is freed directly;
// afterwards sftp_free releases it along with the session. The caller must therefore not call
// channel_free after this, whatever the result.
SftpHandle* sftp_start(SshSessionHandle* s, SshChannelHandle* c) {
  sftp_session session = sftp_new_channel(ssh(s), channel(c));
  if (session == nullptr) {
    ssh_channel_free(channel(c));
    return nullptr;
  }
  if (sftp_init(session) != SSH_OK) {
    sftp_free(session);
    return nullptr;
  }
  return reinterpret_cast<SftpHandle*>(session);
}

// Also frees the channel underneath, so it has to run before session_free, which would take the
// channel away first.
void sftp_end(SftpHandle* s) {
  if (s != nullptr) sftp_free(sftp(s));
}

// Statuses without a phrase of their own, SSH_FX_OK among them, fall back to the session's text.
// That covers a request that failed in the SSH layer, with no SFTP status to explain it.
std::string sftp_error_text(SftpHandle* s, SshSessionHandle* session) {
  switch (sftp_get_error(sftp(s))) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "no such file";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    case SSH_FX_INVALID_HANDLE: return "invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists";
    case SSH_FX_WRITE_PROTECT: return "write protected";
    case SSH_FX_NO_MEDIA: return "no media";
    default: return error_text(session);
  }
}

// The flags tell which fields the server really sent; an unset flag leaves the field empty instead
// of reporting 0. The resets matter because a caller may reuse one object for many entries, and an
// earlier entry's size would otherwise show up on a later one.
void fill_attributes(const sftp_attributes_struct& a, SftpAttributes* out) {
  out->name = a.name != nullptr ? a.name : "";
  out->size.reset();
  out->modified.reset();
  out->permissions.reset();
  if ((a.flags & SSH_FILEXFER_ATTR_SIZE) != 0) out->size = a.size;
  if ((a.flags & SSH_FILEXFER_ATTR_ACMODTIME) != 0) out->modified = a.mtime;
  if ((a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0) out->permissions = a.permissions;
}

SftpDirHandle* open_dir(SftpHandle* s, const std::string& path) {
  return reinterpret_cast<SftpDirHandle*>(sftp_opendir(sftp(s), path.c_str()));
}

// The attributes are copied into `entry` before libssh's own are freed, so the entry outlives the
// call. On false, `entry` keeps its earlier content.
bool read_dir(SftpHandle* s, SftpDirHandle* d, SftpAttributes* entry) {
  sftp_attributes a = sftp_readdir(sftp(s), dir(d));
  if (a == nullptr) return false;
  fill_attributes(*a, entry);
  sftp_attributes_free(a);
  return true;
}

bool dir_eof(SftpDirHandle* d) { return sftp_dir_eof(dir(d)) != 0; }

void close_dir(SftpDirHandle* d) {
  if (d != nullptr) sftp_closedir(dir(d));
}

// sftp_stat follows symbolic links, so the answer describes the target. It carries no name, which
// leaves `name` empty.
bool stat(SftpHandle* s, const std::string& path, SftpAttributes* attributes) {
  sftp_attributes a = sftp_stat(sftp(s), path.c_str());
  if (a == nullptr) return false;
  fill_attributes(*a, attributes);
  sftp_attributes_free(a);
  return true;
}

SftpFileHandle* open_read(SftpHandle* s, const std::string& path) {
  return reinterpret_cast<SftpFileHandle*>(sftp_open(sftp(s), path.c_str(), O_RDONLY, 0));
}

// A read may return fewer bytes than asked for before the end of the file, so only 0 means the
// end.
long long read_file(SftpFileHandle* f, char* data, std::size_t size) {
  const ssize_t got = sftp_read(file(f), data, size);
  return got < 0 ? -1 : static_cast<long long>(got);
}

void close_file(SftpFileHandle* f) {
  if (f != nullptr) sftp_close(file(f));
}

}  // namespace
}  // namespace sorbel

// The C linkage keeps the symbol's name unmangled, so it can be looked up by name in the loaded
// library; the untyped result must be cast to SshBridge.
extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_ssh() {
  // The entries are matched to SshBridge's fields by position, so a field added or moved there
  // needs the same change here. Being static, the table stays valid as long as the library is
  // loaded.
  static const sorbel::SshBridge table{
      &sorbel::session_new,        &sorbel::session_free,   &sorbel::error_text,
      &sorbel::configure,          &sorbel::connect,        &sorbel::server_fingerprint,
      &sorbel::import_private_key, &sorbel::key_free,       &sorbel::auth_publickey,
      &sorbel::auth_password,      &sorbel::open_sftp_channel, &sorbel::channel_free,
      &sorbel::channel_read,       &sorbel::channel_ended,  &sorbel::channel_write,
      &sorbel::sftp_start,         &sorbel::sftp_end,       &sorbel::sftp_error_text,
      &sorbel::open_dir,           &sorbel::read_dir,       &sorbel::dir_eof,
      &sorbel::close_dir,          &sorbel::stat,           &sorbel::open_read,
      &sorbel::read_file,          &sorbel::close_file};
  return &table;
}
