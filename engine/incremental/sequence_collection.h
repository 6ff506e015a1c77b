#pragma once
// The collection a sequence names: the objects published under an S3 prefix or in a local
// folder, each as the URI a slice reads it from.

#include <expected>
#include <string>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// The objects of the collection at `uri`, in listing order. "s3://" and "s3a://" URIs list the
// bucket's keys under the prefix, with the credentials (or saved connection) of `block`, as
// "s3://{bucket}/{key}"; folder markers are skipped and at most 10,000 objects are kept. Any
// other URI is a local folder ("file://" dropped): its entries that are not folders, as
// "{folder}/{name}" with "/" separators. Errors: "{uri} needs S3 credentials on the sequence
// block - an access key and secret, or a saved connection", "{uri} names no bucket", the
// store's message, or "{folder}: {system error}".
std::expected<std::vector<std::string>, std::string> list_sequence_collection(const std::string& uri,
                                                                             const Json& block);

}  // namespace sorbel
