#pragma once
// Artifacts: documents named by a URI (s3:// or s3a://, http:// or https://, sftp://, or a local
// path) opened as one sequential byte stream, and copied to an S3 URI or a local path with their
// SHA-256 digest and byte count computed on the way.
//
// Every call blocks the calling thread. Error texts begin with "artifact.copy: " (or
// "changed/sftp: " for the SFTP connection) whichever reader calls; they never carry a
// password, key or secret.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/connectors/remote/object_store/s3_requests.h"
#include "engine/context/s3/client.h"
#include "engine/error.h"

namespace sorbel {

// One opened artifact, read sequentially with read() (0 bytes means the end). A spool file
// (an SFTP download) is removed when the source is dropped. Move-only; one thread at a time.
class ArtifactSource final : public ByteReader {
 public:
  enum class Kind { S3Body, HttpBody, SpoolFile, LocalFile };

  ArtifactSource(Kind kind, std::unique_ptr<ByteReader> body);
  ArtifactSource(ArtifactSource&&) noexcept;
  ArtifactSource& operator=(ArtifactSource&&) noexcept;
  ~ArtifactSource() override;

  Kind kind() const { return kind_; }
  // Read failures are Query errors ("artifact.copy: reading ...", or the transfer's failure).
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  Kind kind_;
  std::unique_ptr<ByteReader> body_;
};

// Opens `uri` by its prefix (case-sensitive, in this order):
// - "s3://", "s3a://": an S3 GET streamed as it is read. Config "artifact.copy: {uri} needs S3
//   credentials - pick a saved S3 connection on the node, or set its access key and secret key"
//   without S3 settings; the URI and request errors of s3_requests.h.
// - "http://", "https://": a GET through the shared agent with access.headers in order, body
//   streamed. Query "artifact.copy: fetching {uri}: {client error}" for a transport failure or a
//   status of 400 and above.
// - "sftp://": parse_sftp_url (its Config errors); user = access.user, else the URI's user, else
//   empty; the file is downloaded into a spool file "sorbel_artifact_{pid}_{ns}_{n}.spool"
//   created exclusively (mode 0600) in `spool_folder` (the system's temporary folder when empty)
//   and read from there. Query "changed/sftp: {error}" for connection and SFTP failures,
//   "artifact.copy: spool write: {reason}", "artifact.copy: spool reopen: {reason}".
// - anything else: a local file (no "file://" form), once judge_local_artifact lets it be read.
//   Query "artifact.copy: opening {uri}: {reason}".
// A set `cancel` (may be null; must outlive the source) ends a wait for bytes of an S3 or web
// body with Cancelled within a tenth of a second, and an SFTP download (the connection is shut).
Result<ArtifactSource> open_artifact_source(const ArtifactAccess& access, std::string_view uri,
                                            const std::filesystem::path& spool_folder = {},
                                            const std::atomic<bool>* cancel = nullptr);

// Config with the refusal of `access.local_read_fence` when the stage may not read the local
// file `path`; nothing when it may, or when no fence is set. Every local document a row names is
// opened after this judgement.
Result<void> judge_local_artifact(const ArtifactAccess& access, std::string_view path);

// What a copy read: lower-case hex SHA-256 and byte count of exactly the bytes of the source.
struct ArtifactCopyResult {
  std::string sha256;
  std::uint64_t bytes = 0;

  bool operator==(const ArtifactCopyResult&) const = default;
};

// The digest and count of everything `reader` has passed through so far.
ArtifactCopyResult finish_hashing_reader(const HashingReader& reader);

// Multipart part size when a stage sets none, and the smallest S3 accepts for a part that is not
// the last.
inline constexpr std::uint64_t kDefaultArtifactPartSize = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kMinArtifactPartSize = 5ull * 1024 * 1024;
// A part must also fit S3's own upper limit for one part.
inline constexpr std::uint64_t kMaxArtifactPartSize = 5ull * 1024 * 1024 * 1024;

struct ArtifactCopyOptions {
  // Reaches the source; its S3 settings also serve an S3 target.
  ArtifactAccess access;
  // Buffer and part size of an S3 target.
  std::uint64_t part_size = kDefaultArtifactPartSize;
  // Where an SFTP source is spooled; the system's temporary folder when empty.
  std::filesystem::path spool_folder;
  // Seen set between buffers (8 KiB locally, one part for S3): the copy stops with Cancelled,
  // an upload is aborted and a partial file removed. May be null.
  const std::atomic<bool>* cancel = nullptr;
};

// Copies `source` (any URI open_artifact_source takes) to `target`:
// - s3:// / s3a://: multipart upload with content type detect_media_type(target), parts of
//   `part_size` numbered from 1 (an empty source is one empty part). Config "writing to {target}
//   needs S3 credentials on the node"; Query "s3 put {bucket}/{key}: {read error}"; any failure
//   after the upload was created aborts it (s3_abandon_multipart_upload), and when the abort
//   fails too the error is "{first error}. " followed by what that abort left behind.
// - a local path: missing folders created ("creating {folder}: {reason}"), the bytes written to
//   a hidden, exclusively created partial file beside the target ("creating {partial}:
//   {reason}", "writing {target}: {reason}"), which is renamed onto the target only after the
//   whole source was read ("placing {target}: {reason}"); on any failure the partial file is
//   removed and an existing target is left untouched.
// Source and target naming the same object (the same local file, or the same bucket and key) is
// refused with Query "artifact.copy: {source} and {target} are the same file; a copy onto itself
// would destroy it" before anything is written.
Result<ArtifactCopyResult> copy_artifact(const ArtifactCopyOptions& options,
                                         std::string_view source, std::string_view target);

// `destination` without its trailing "/" characters, "/", and `name` split at "/" and "\", each
// piece without trailing ":" characters, empty pieces and "." and ".." dropped, joined with "/":
// a name can never climb out of the destination.
std::string safe_join_target(std::string_view destination, std::string_view name);

// An SFTP file held open for sequential reads. The SSH session is blocking (there is no
// asynchronous runtime here): a worker thread owns the session for the life of the stream and
// hands the file's bytes over in order; dropping the stream closes the file and the session.
class PushedStream;
class SftpReadStream {
 public:
  explicit SftpReadStream(std::unique_ptr<PushedStream> stream);
  ~SftpReadStream();
  SftpReadStream(const SftpReadStream&) = delete;
  SftpReadStream& operator=(const SftpReadStream&) = delete;
  PushedStream& stream() { return *stream_; }

 private:
  std::unique_ptr<PushedStream> stream_;
};

// Connects as for open_artifact_source (same user rule, credentials and host-key checks) and
// opens the file at the URI's path. Errors: the Config errors of parse_sftp_url, Query
// "changed/sftp: {error}" for connection, authentication and open failures.
Result<std::unique_ptr<SftpReadStream>> open_sftp_read_stream(const ArtifactAccess& access,
                                                              std::string_view uri);

// Blocks until the next bytes of the file are in; returns how many were placed at the start of
// `buffer` (0 at the end of the file, the buffer then untouched) or the SFTP read failure as
// text ("changed/sftp: read {path}: {error}"). Does no buffering beyond the hand-over.
std::expected<std::size_t, std::string> sftp_blocking_read(SftpReadStream& file,
                                                           std::span<char> buffer);

// The stream as a ByteReader (a read failure becomes a Query error with the same text).
ByteReader& sftp_stream_reader(SftpReadStream& file);

}  // namespace sorbel
