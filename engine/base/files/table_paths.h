#pragma once
// The one check of a path that a table's own metadata gives: a data, delete or log file, a
// deletion vector, a manifest or a manifest list, a metadata file, a lake's data path, a table's
// folder or location. Such a path is input like any other: a catalog, a log or a metadata file
// that someone else wrote may name any file of this machine, or any bucket of a store, and the
// engine would read, write or delete it with the run's rights and send the node's keys there.
// So every such path is held to the folder the node names for the table (the table's folder, the
// lake's data folder, the warehouse) before anything touches it:
//
// - on this machine, on the paths as the file system resolves them: a relative path is joined
//   onto its base (the folder itself unless told otherwise), "." and ".." are resolved, and the
//   part of the path that exists is followed through its symbolic links, the folder's as well,
//   so a link inside the folder that leads out is outside and a path that leaves and re-enters
//   is inside; nothing need exist yet (a file about to be written is judged the same way);
// - in an object store (s3://, gs://, az:// and their spellings s3a://, gcs://, azure://), the
//   bucket (container) and key prefix the node names: the same store, the same bucket, a key
//   below the prefix, and no "." or ".." segment in the key, which an HTTP client or a store
//   could resolve into another key.
//
// A path of the other kind than the folder (a local path for a folder in a store, a location in
// a store for a local folder) is outside. Pure functions, apart from reading the file system's
// links; thread-safe.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// The folder that paths of one table's metadata must stay in, with the words a refusal names it
// by.
struct TableFence {
  std::string node;         // the node's id
  std::string owner;        // what gives the paths: "the table main.t", "the catalog lake.ducklake"
  std::string folder;       // a local folder (absolute, or relative to the working folder), or a
                            // store location "s3://bucket/prefix"
  std::string folder_name;  // "the table's folder", "the lake's data folder", "the warehouse"
};

// Whether `text` names a location in an object store or on the web rather than a file of this
// machine: a scheme of letters, digits, "+", "-" or "." before "://", other than "file".
bool is_remote_location(std::string_view text);

// Where the local `path` (`what` names it in a refusal: "the data file") leads: joined onto
// `base` when relative (the fence's folder when `base` is empty), absolute, lexically normal.
// Error (Config) unless its resolved form is the fence's folder or lies below it:
// "{owner} of node {node} names {what} {shown}, outside {folder_name} {folder}", with
// " (a symbolic link on its way leads out)" when only a link takes it out; the same refusal for
// a path holding a NUL byte, for a location in a store, and for a fence in a store. `shown` is
// the path as the metadata writes it, when `path` is its mapping onto this machine; `path` when
// empty.
Result<std::filesystem::path> confine_table_path(const TableFence& fence, std::string_view what, std::string_view path,
                                                 const std::filesystem::path& base = {}, std::string_view shown = {});

// A location in a store, split.
struct StoreObjectPath {
  std::string scheme;    // "s3", "gs", "az", or another scheme in lower case
  std::string bucket;    // the bucket or container
  std::string key;       // the object's key
  std::string relative;  // the key below the fence's prefix (the whole key when it has none)
};

// The object `url` names when it lies in the fence's store location: the same store (s3 and
// s3a, gs and gcs, az and azure count as one), the same bucket, the key equal to the prefix or
// below it, no "." or ".." segment in the key. Error (Config): the refusal of
// confine_table_path, with ", whose key holds a '.' or '..' segment" for such a key.
Result<StoreObjectPath> confine_table_object(const TableFence& fence, std::string_view what, std::string_view url);

}  // namespace sorbel
