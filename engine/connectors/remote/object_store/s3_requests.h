#pragma once
// Object requests of the document readers on S3-compatible stores, built on the signed requests
// of engine/context/s3/client.h (there: addressing, signing, error texts, PUT, HEAD as an entry
// in engine/context/s3/objects.h, the bounded prefix listing s3_list_objects, the multipart
// upload). This adds reading an object as a stream, storing a captured body and asking whether a
// copy target is already there.

#include <atomic>
#include <memory>
#include <string_view>

#include "engine/context/s3/client.h"
#include "engine/context/s3/objects.h"
#include "engine/error.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

// What the document readers need to reach a remote document: HTTP headers for http(s)://, the
// S3 settings for s3:// (also for S3 targets), the SFTP credentials for sftp://.
using ArtifactAccess = RemoteAccessOptions;

// GET of one object whose body is read lazily, as the caller pulls it: the call returns once the
// answer's head is in (an error status or a transport failure is then the error, with the
// operation "GET": "s3 GET {bucket}/{key}: ..."); a failure while the body flows is a read
// error of the stream. Dropping the stream early stops the download. Never follows a redirect.
// A set `cancel` (may be null; must outlive the stream) ends a wait for bytes with Cancelled.
Result<std::unique_ptr<ByteReader>> s3_get_object_stream(const S3ClientConfig& config,
                                                         std::string_view bucket,
                                                         std::string_view key,
                                                         const std::atomic<bool>* cancel = nullptr);

// Stores a captured response body at an s3:// / s3a:// URI (one PUT) or at a local path (its
// missing folders created, the file replaced through a temporary file beside it and a rename).
// Errors: Config "raw capture to {target} needs S3 credentials - pick a saved S3 connection on
// this node, or capture to a local path." (before any request); the URI errors of parse_s3_url;
// the S3 request errors; Query "rest: raw capture {path}: {reason}" for the local folder or file.
Result<void> write_raw_capture(const ArtifactAccess& access, std::string_view target,
                               std::string_view body);

// Whether a copy target is already there. s3:// / s3a://: false without S3 settings; else a
// HEAD: success is true, a failure whose text holds "HTTP 404" is false, any other failure is
// the error. Anything else is a local path: true when something (file or folder) is there,
// false otherwise, also when the path cannot be inspected.
Result<bool> artifact_target_exists(const ArtifactAccess& access, std::string_view uri);

}  // namespace sorbel
