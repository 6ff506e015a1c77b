#pragma once
// Object names and metadata requests on S3-compatible stores for the readers that decide about
// objects without downloading them: the s3:// / s3a:// URI form, HEAD of one object as an
// entry, and a bounded prefix listing. Built on the signed requests of client.h; nothing here
// retries or follows a redirect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context/s3/signing.h"
#include "engine/error.h"

namespace sorbel {

// An object named by s3://bucket/key or s3a://bucket/key.
struct S3Url {
  std::string bucket;
  // Exactly as written after the bucket's "/": nothing decoded or trimmed; empty when none.
  std::string key;
};

// One object as a HEAD or a listing describes it.
struct S3ObjectEntry {
  std::string key;
  // Absent when the store sent no length, or one that is not a decimal integer.
  std::optional<std::int64_t> size;
  // Surrounding double quotes removed; absent when the store sent none.
  std::optional<std::string> etag;
  // Exactly as the store sent it (the HEAD's last-modified header, a listing's LastModified).
  std::optional<std::string> last_modified;
};

// Splits an s3:// (else s3a://) URI, scheme compared case-sensitively. Config errors:
// "not an s3 uri: {uri}", "{uri} names no bucket - expected s3://bucket/key".
Result<S3Url> parse_s3_url(std::string_view uri);

// HEAD of one object. A missing object is an error like any other status of 400 and above
// ("s3 HEAD {bucket}/{key}: HTTP 404: "); every failure is Query.
Result<S3ObjectEntry> s3_head_object_entry(const S3ClientConfig& config, std::string_view bucket,
                                           std::string_view key);

// ListObjectsV2 of the keys under `prefix`, in the store's order, stopping as soon as `limit`
// entries are collected (a page never asks for more than what is still wanted, nor more than
// 1000). Folder markers (keys ending in "/") are skipped and do not count. Failures are Query
// texts with the operation "LIST" and the prefix in the place of the key; a failure on any page
// ends the whole listing.
Result<std::vector<S3ObjectEntry>> s3_list_objects(const S3ClientConfig& config,
                                                   std::string_view bucket,
                                                   std::string_view prefix, std::uint64_t limit);

}  // namespace sorbel
