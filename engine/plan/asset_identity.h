#pragma once
// What dataset a source or sink node touches, named without running it, and the one test of
// whether a property name holds a secret.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// A dataset a pipeline reads or writes, as the asset catalog records it.
struct Asset {
  std::string id;    // URI-like identity, credentials removed
  std::string kind;  // file, object, topic, index, collection, table, api, database or service
  std::vector<std::string> columns;  // left empty here; the caller fills it
  bool operator==(const Asset&) const = default;
};

// The identity of the dataset named by a node's properties (only read when they are a JSON
// object): a path, a bucket and key, brokers and topic, an index, a collection, a table, an
// object, a remote path, a URL, a database, a bare endpoint or a service account, tried in
// that order. Whoever connects and whatever proves it are left out (strip_credentials of
// engine/base/secrecy.h), so that pipelines that connect to one place with different
// credentials name one asset. Error (Config): "no target property on {component}; expected one of path, bucket+key,
// topic, index, collection, tableName, object, url or database". Pure; any thread.
Result<Asset> node_asset_identity(std::string_view component_id, const Json& properties);

// True when a property named `name` holds a secret: the one rule, is_secret_field
// (engine/doc/secret_fields.h), under the name the node compilers use.
bool is_secret_property_name(std::string_view name);

}  // namespace sorbel
