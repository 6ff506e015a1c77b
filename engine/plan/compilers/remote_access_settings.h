#pragma once
// The settings form of a node's remote-access properties (HTTP headers, S3 settings, SFTP
// credentials), which every artifact-reading stage carries from its compiler to its executor.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/base/reach/stage_reach.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

// The remote-access options as settings and back: headers as [name, value] pairs, "s3" as an
// object (accessKey, secretKey, region, sessionToken, endpoint, urlStyle, useSsl) or null, and
// user, password, privateKey, keyPassphrase, hostFingerprint as texts or null. The settings
// hold the credentials, as the node's properties do: never put them in a message or a log.
Json remote_access_settings(const RemoteAccessOptions& access);
RemoteAccessOptions remote_access_from_settings(const Json& settings);

// Declares what the stage touches when it opens `location` (named by `property`) with
// `access`, as the remote-access clients do: an s3:// or s3a:// object, and the store's
// endpoint with the keys when `access` holds S3 settings (the "endpoint" property's, else the
// region's public one); an http(s):// URL with "headers" as its credential when one of the
// headers is a credential; an sftp:// server as "host:port" with "password" and "privateKey" as
// given; any other text as declare_path declares it (a local path with `how` and `shape`).
void declare_remote_location(std::string_view location, const RemoteAccessOptions& access, ReachAccess how,
                             ReachShape shape, std::string_view property);

}  // namespace sorbel
