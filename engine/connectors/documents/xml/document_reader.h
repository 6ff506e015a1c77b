#pragma once
// The XML source's path mode: the one document named by the node's path (a local file, plain,
// gzip or the XML member of a zip; an http(s) URL; an sftp:// location), streamed into rows.

#include <atomic>
#include <optional>
#include <string>

#include "engine/connectors/documents/xml/rows.h"
#include "engine/connectors/documents/xml/streams.h"
#include "engine/context/remote/sftp_client.h"
#include "engine/error.h"

namespace sorbel {

struct XmlPathDocument {
  std::string path;      // as written
  std::string row_path;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> key_passphrase;
  std::optional<std::string> host_fingerprint;
};

// Signs in over SSH (the client's 30-second limit on the connection and the handshake, the host
// key checked), opens `remote_path` for reading only and hands its bytes to `sink` in order
// until the end or until `sink` returns false. The error is one text: the client's connect,
// host-key, sign-in and SFTP texts, or "open {path}: {error}" / "read {path}: {error}".
std::expected<void, std::string> sftp_read_xml(const std::string& host, std::uint16_t port, const std::string& user,
                                               const SftpCredentials& credentials, const std::string& remote_path,
                                               const std::function<bool(std::string_view)>& sink);

// Reads the document and hands each row to `on_row`. Errors (the path as written in them, an
// http(s) or sftp:// address without its password): Query "xml: GET {}: {}", "xml: read {}:
// {}", "xml: seek {}: {}", the zip errors of xml_zip_member_reader, "xml: parse {}: {}",
// "xml/sftp: {}"; Config "xml: a zip over http/sftp can't be streamed (...)", "xml: an sftp URL
// needs a user, ...", the errors of parse_sftp_url; Cancelled; the callback's error.
Result<void> read_xml_path_document(const XmlPathDocument& doc, const std::atomic<bool>* cancel,
                                    const XmlRowCallback& on_row);
// The same, handing the rows to `target` (rows.h).
Result<void> read_xml_path_document(const XmlPathDocument& doc, const std::atomic<bool>* cancel,
                                    const XmlRowTarget& target);

// The stream after its first bytes were sniffed: a zip signature is refused, gzip is decoded,
// anything else parsed as it is. `location` names the document in messages (shown without a
// password).
Result<void> parse_sniffed_xml_stream(XmlReadFn stream, std::string_view location,
                                      const std::vector<std::string>& segments, const std::atomic<bool>* cancel,
                                      XmlDuplicateAttribute duplicates, const XmlRowCallback& on_row);

}  // namespace sorbel
