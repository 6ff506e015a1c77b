#pragma once
// A small FTP client (RFC 959 with SIZE and MDTM of RFC 3659) on blocking sockets: the
// control dialogue of the FTP source and sink, passive data connections, binary transfers.
//
// Every wait on the server is bounded: 30 s for each TCP connection and for the greeting, and
// the same inactivity limit for every later reply and for data that stops flowing
// (engine/context/remote/limits.h). Waits run in 100 ms slices so that the run's cancel flag
// ends them. Data connections go to the control connection's peer address, whatever address the
// server's PASV reply names, so a server cannot point the client at a third host.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

struct FtpReply {
  int code = 0;
  std::string text;  // the reply's lines after the code, joined by "\n"
};

// Why a download failed.
enum class FtpTransferFailure {
  Refused,   // the server answered RETR (or its closing) with an error reply
  TooLarge,  // more bytes came than the caller allows; the transfer was aborted
  Broken,    // the connection failed, timed out or was cancelled
};

struct FtpTransferError {
  FtpTransferFailure failure = FtpTransferFailure::Broken;
  std::string text;  // Refused: "{code} {server text}"; otherwise the client's description
};

// One control connection. Move-only; closing it drops the connection without QUIT.
class FtpConnection {
 public:
  FtpConnection(int fd, const std::atomic<bool>* cancel);
  FtpConnection(FtpConnection&& other) noexcept;
  FtpConnection& operator=(FtpConnection&&) = delete;
  FtpConnection(const FtpConnection&) = delete;
  ~FtpConnection();

  // The next reply (all lines of a multi-line one).
  std::expected<FtpReply, std::string> read_reply();
  // Sends one command line and reads its reply. A command holding CR, LF or NUL is refused
  // without sending anything: a file name must never smuggle in a second command.
  std::expected<FtpReply, std::string> command(std::string_view line);

  // USER, then PASS when the server asks for it (331). Error: the server's reply.
  std::expected<void, std::string> login(std::string_view user, std::string_view password);
  // TYPE I: binary transfers, so no server rewrites line ends.
  std::expected<void, std::string> binary_mode();
  std::expected<void, std::string> change_directory(std::string_view directory);
  // NLST over a data connection: the names, line ends removed, empty lines dropped, bytes that
  // are not UTF-8 replaced, in the server's order; at most `max_names`.
  std::expected<std::vector<std::string>, std::string> name_list(std::size_t max_names);
  // SIZE name: the number at the end of a 213 reply.
  std::expected<std::uint64_t, std::string> size(std::string_view name);
  // MDTM name: a 213 reply's YYYYMMDDhhmmss, as "YYYY-MM-DDThh:mm:ssZ".
  std::expected<std::string, std::string> modified(std::string_view name);
  // PWD: the working directory the server reports (257 "path", doubled quotes undone).
  std::expected<std::string, std::string> working_directory();
  // Whether `name` is a folder: CWD into it, then CWD back to `home` (an absolute path from
  // working_directory). False when the server refuses the CWD; an error when it cannot go back.
  std::expected<bool, std::string> is_directory(std::string_view name, std::string_view home);
  // RETR name over a data connection, read whole. More than `max_bytes` aborts the transfer
  // (ABOR) and reads the server's replies to it, so the connection stays usable for the next
  // command.
  std::expected<std::string, FtpTransferError> retrieve(std::string_view name, std::uint64_t max_bytes);
  // STOR name over a data connection, fed by `read` (returns bytes read into the buffer, 0 at
  // the end, or an error text) until it returns 0.
  std::expected<void, std::string> store(
      std::string_view name,
      const std::function<std::expected<std::size_t, std::string>(char*, std::size_t)>& read);
  // RNFR from, RNTO to.
  std::expected<void, std::string> rename(std::string_view from, std::string_view to);
  // DELE name.
  std::expected<void, std::string> remove(std::string_view name);
  // QUIT; its outcome does not matter to any caller.
  void quit();

 private:
  std::expected<FtpReply, std::string> read_one_reply();
  std::expected<int, std::string> open_passive();
  std::expected<void, std::string> send_line(std::string_view line);
  // After a transfer was cut short on our side: resets the data connection, sends ABOR and a
  // NOOP, and reads replies up to the NOOP's, whatever the server said about the transfer in
  // between. A connection that cannot be brought back in step is refused for every later
  // command, so no reply is ever taken for the answer to another command.
  void abort_transfer(int data_fd);

  int fd_ = -1;
  // Set when a reply may still be owed for an earlier command.
  bool out_of_step_ = false;
  const std::atomic<bool>* cancel_ = nullptr;
  std::string buffer_;
};

// True when the port is 22, or the host, trimmed and lower-cased, begins with "sftp://" or
// "ssh://": an SSH server that the FTP stages refuse instead of speaking FTP to it.
bool looks_like_sftp_server(std::string_view host, std::uint16_t port);

// Opens the control connection to "host:port" (the port after the last ':'): every address the
// name resolves to is tried in turn with a 30 s connect limit and a 30 s wait for the 220
// greeting; the first that greets wins. Failure texts: "resolve {address}: {error}", "resolve
// {address}: no address", and for the last address tried "the server accepted the connection
// but sent no greeting within 30000ms", the system's connect error, or "unexpected reply {code}
// {text}" for a greeting other than 220.
std::expected<FtpConnection, std::string> ftp_connect_with_greeting(const std::string& address,
                                                                    const std::atomic<bool>* cancel);

}  // namespace sorbel
