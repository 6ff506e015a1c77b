#pragma once
// The settings form of a node's remote-access properties (HTTP headers, S3 settings, SFTP
// credentials), which every artifact-reading stage carries from its compiler to its executor.

#include "engine/base/json/value.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

// The remote-access options as settings and back: headers as [name, value] pairs, "s3" as an
// object (accessKey, secretKey, region, sessionToken, endpoint, urlStyle, useSsl) or null, and
// user, password, privateKey, keyPassphrase, hostFingerprint as texts or null. The settings
// hold the credentials, as the node's properties do: never put them in a message or a log.
Json remote_access_settings(const RemoteAccessOptions& access);
RemoteAccessOptions remote_access_from_settings(const Json& settings);

}  // namespace sorbel
