/*
 * Streams one XML document, plain or compressed, through parse_xml_rows to the caller's row
 * target. read_xml_path_document picks the transport from the start of the path. Local files are
 * sniffed by their first bytes and rewound, while http and sftp transfers run as producers behind
 * a PushedStream, which turns pushed bytes into a reader the parser can pull from. Network bodies
 * then meet in parse_network_stream, which puts the sniffed bytes back in front;
 * parse_sniffed_xml_stream enters at that same step with a stream the caller already has.
 */
#include "engine/connectors/documents/xml/document_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "engine/base/text.h"
#include "engine/connectors/documents/xml/streams.h"
#include "engine/connectors/remote/pushed_stream.h"
#include "engine/connectors/remote/remote_files.h"
#include "engine/context/http/agent.h"
#include "engine/context/remote/sftp_client.h"
#include "engine/context/remote/sftp_url.h"

namespace sorbel {

namespace {

constexpr std::size_t kNetworkBuffer = 256 * 1024;

// Needs all four bytes, so input shorter than that is never taken for a zip.
bool is_zip_magic(std::string_view head) { return head.size() == 4 && head == std::string_view("PK\x03\x04", 4); }
// Two bytes are enough here. Both sides of the comparison are char, so '\x8b' matches even where
// char is signed and the value negative.
bool is_gzip_magic(std::string_view head) { return head.size() >= 2 && head[0] == '\x1f' && head[1] == '\x8b'; }

std::string os_error(int err) { return std::system_category().message(err); }

// Reads a local file as zip, gzip or plain XML, judged by content and not by the file's extension.
Result<void> read_local(const XmlPathDocument& doc, const std::vector<std::string>& segments,
                        const std::atomic<bool>* cancel, const XmlRowTarget& on_row) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts while the parse
  // runs.
  const int fd = ::open(doc.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(EngineError::query(fmt::format("xml: read {}: {}", doc.path, os_error(errno))));
  XmlReadFn file = xml_fd_reader(fd);
  auto head = xml_read_head(file, 4);
  if (!head) return std::unexpected(EngineError::query(fmt::format("xml: read {}: {}", doc.path, head.error())));
  // The sniffed bytes are taken back by rewinding, so the reader starts again at the first byte. A
  // path that cannot seek, such as a named pipe, ends here with an error.
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return std::unexpected(EngineError::query(fmt::format("xml: seek {}: {}", doc.path, os_error(errno))));
  if (is_zip_magic(*head)) {
    file = {};  // the archive reader opens the file itself
    TRY_ASSIGN(XmlReadFn member, xml_zip_member_reader(doc.path));
    return parse_xml_rows(xml_read_ahead(std::move(member)), doc.path, segments, cancel,
                          XmlDuplicateAttribute::LastWins, on_row);
  }
  // A local file's bytes are decompressed beside the parse.
  if (is_gzip_magic(*head)) file = xml_read_ahead(xml_gunzip_reader(std::move(file)));
  return parse_xml_rows(std::move(file), doc.path, segments, cancel, XmlDuplicateAttribute::LastWins, on_row);
}

// A network body: its first bytes tell zip (refused), gzip or plain. `location` is the
// document's address as written; messages show it without a password.
Result<void> parse_network_stream(XmlReadFn stream, std::string_view location, const std::vector<std::string>& segments,
                                  const std::atomic<bool>* cancel, XmlDuplicateAttribute duplicates,
                                  const XmlRowTarget& on_row) {
  const std::string shown = uri_for_message(location);
  auto head = xml_read_head(stream, 4);
  if (!head) {
    // A cancel can show up as a failed read, so the flag is looked at first and the user sees a
    // cancel instead of a read error.
    if (cancel != nullptr && cancel->load()) return cancelled_error();
    return std::unexpected(EngineError::query(fmt::format("xml: read {}: {}", shown, head.error())));
  }
  if (is_zip_magic(*head))
    return std::unexpected(EngineError::config(
        "xml: a zip over http/sftp can't be streamed (its directory is at the end of the file); use a .gz file or a local path"));
  // Worked out before the next line moves the head away; its content must not be relied on
  // afterwards.
  const bool gzip = is_gzip_magic(*head);
  // A network body cannot be rewound, so the bytes already taken are served first and the rest of
  // the stream follows.
  XmlReadFn whole = xml_prefixed_reader(std::move(*head), std::move(stream));
  if (gzip) whole = xml_gunzip_reader(std::move(whole));
  return parse_xml_rows(std::move(whole), shown, segments, cancel, duplicates, on_row);
}

// A transfer that pushes its bytes, started on its own thread: a failure before the first byte
// (the request, the connection, the sign-in, the open) is reported under `label`.
Result<XmlReadFn> start_pushed(PushedStream::Producer producer, std::string_view label) {
  auto started = PushedStream::start(std::move(producer), kNetworkBuffer);
  if (!started) {
    // A cancel passes through unchanged because callers tell it by its kind; the wrapping below
    // would turn it into a query error.
    if (started.error().kind() == ErrorKind::Cancelled) return std::unexpected(started.error());
    return std::unexpected(EngineError::query(fmt::format("{}{}", label, started.error().message())));
  }
  // The reader owns the stream through a shared pointer, so the stream lives until the last copy
  // of the reader is gone. Errors after the start come out of the reader as plain text, without
  // the label.
  std::shared_ptr<PushedStream> stream(std::move(*started));
  return XmlReadFn([stream](char* dest, std::size_t cap) -> std::expected<std::size_t, std::string> {
    auto got = stream->read(std::span<char>(dest, cap));
    if (!got) return std::unexpected(got.error().message());
    return *got;
  });
}

Result<void> read_web(const XmlPathDocument& doc, const std::vector<std::string>& segments,
                      const std::atomic<bool>* cancel, const XmlRowTarget& on_row) {
  // The producer runs on the stream's thread, so it captures its own copy of the URL and not a
  // reference to doc.
  PushedStream::Producer producer = [url = doc.path](const PushedStream::Sink& sink) -> Result<void> {
    HttpRequest request;
    request.url = url;
    request.body_sink = sink;
    auto answer = http_agent().send(request);
    if (!answer) return std::unexpected(EngineError::query(answer.error().message));
    // Only 2xx answers count as a document. A 404 is returned as "HTTP status 404", and when it
    // arrives before the first byte start_pushed puts the "xml: GET" label in front.
    if (answer->status < 200 || answer->status >= 300)
      return std::unexpected(EngineError::query(fmt::format("HTTP status {}", answer->status)));
    return {};
  };
  TRY_ASSIGN(XmlReadFn stream, start_pushed(std::move(producer), fmt::format("xml: GET {}: ", doc.path)));
  return parse_network_stream(std::move(stream), doc.path, segments, cancel, XmlDuplicateAttribute::LastWins, on_row);
}

}  // namespace

// Opens a session and passes the file's bytes to sink in chunks. What is read is the path the
// session step hands to the callback, which need not be spelled like remote_path.
std::expected<void, std::string> sftp_read_xml(const std::string& host, std::uint16_t port, const std::string& user,
                                               const SftpCredentials& credentials, const std::string& remote_path,
                                               const std::function<bool(std::string_view)>& sink) {
  return sftp_connect_session(remote_path, credentials, host, port, user,
                              [&](const std::string& path, SftpSession& session) {
                                return sftp_read_file_chunks(path, session, sink);
                              });
}

namespace {

// The connection is made with the SSH client's 30-second limit on the TCP connection and the
// handshake, like every other SSH connection of the engine.
Result<void> read_sftp(const XmlPathDocument& doc, const std::vector<std::string>& segments,
                       const std::atomic<bool>* cancel, const XmlRowTarget& on_row) {
  TRY_ASSIGN(SftpUrl url, parse_sftp_url(doc.path));
  // Checked before a transfer starts, so a URL without a user fails as a configuration error
  // without a connection; the producer below relies on it when it dereferences url.user.
  if (!url.user)
    return std::unexpected(EngineError::config("xml: an sftp URL needs a user, e.g. sftp://user@host/path/file.xml.gz"));
  // The values are matched by position, so they must stay in the order of the struct's fields.
  SftpCredentials credentials{doc.password, doc.private_key, doc.key_passphrase, doc.host_fingerprint};
  // The URL and the credentials are copied into the producer, because it runs on another thread
  // and should hold nothing of doc.
  PushedStream::Producer producer = [url, credentials](const PushedStream::Sink& sink) -> Result<void> {
    auto done = sftp_read_xml(url.host, url.port, *url.user, credentials, url.path, sink);
    if (!done) return std::unexpected(EngineError::query(std::move(done).error()));
    return {};
  };
  TRY_ASSIGN(XmlReadFn stream, start_pushed(std::move(producer), "xml/sftp: "));
  return parse_network_stream(std::move(stream), doc.path, segments, cancel, XmlDuplicateAttribute::LastWins, on_row);
}

}  // namespace

// The location serves only for messages here; the bytes come from the given stream. The caller
// chooses how duplicate attributes are treated, where the path readers of this code use LastWins.
Result<void> parse_sniffed_xml_stream(XmlReadFn stream, std::string_view location,
                                      const std::vector<std::string>& segments, const std::atomic<bool>* cancel,
                                      XmlDuplicateAttribute duplicates, const XmlRowCallback& on_row) {
  XmlRowTarget target;
  target.on_row = on_row;
  return parse_network_stream(std::move(stream), location, segments, cancel, duplicates, target);
}

// Wraps a plain row callback in a target with only on_row set and hands it to the overload below,
// which does the work.
Result<void> read_xml_path_document(const XmlPathDocument& doc, const std::atomic<bool>* cancel,
                                    const XmlRowCallback& on_row) {
  XmlRowTarget target;
  target.on_row = on_row;
  return read_xml_path_document(doc, cancel, target);
}

Result<void> read_xml_path_document(const XmlPathDocument& doc, const std::atomic<bool>* cancel,
                                    const XmlRowTarget& on_row) {
  const std::vector<std::string> segments = xml_row_path_segments(doc.row_path);
  const std::string lower = ascii_lower(doc.path);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return read_web(doc, segments, cancel, on_row);
  if (lower.starts_with("sftp://")) return read_sftp(doc, segments, cancel, on_row);
  // Whatever has none of the schemes above is opened as a local path, so an unsupported scheme
  // shows up as a failed open.
  return read_local(doc, segments, cancel, on_row);
}

}  // namespace sorbel
