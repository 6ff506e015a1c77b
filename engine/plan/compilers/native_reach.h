#pragma once
// What a native stage reaches through the places its node names and through its remote access
// (RemoteAccessOptions: HTTP headers, S3 keys, SFTP credentials), declared with the credential
// that goes along (stage_reach.h). The stages that read documents and artifacts named by
// upstream rows (PDF, HTML, XML, archive extraction, artifact copy) also reach the hosts and
// files the rows name, which no compiler knows; what the node names is declared here.

#include <string>
#include <string_view>

#include "engine/base/reach/stage_reach.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

// Declares `path` as the local file or folder a stage opens with the system's own calls, which
// know no schemes: "sftp://../x" or "md:x" is a relative path to them, so it is declared as one
// ("./sftp://../x") where declare_path would take it for a remote name.
void declare_local_path(std::string_view path, ReachAccess access, ReachShape shape, std::string_view property);

// The names of the secrets that go with an S3 request signed with `s3`: "accessKey, secretKey",
// and ", sessionToken" when one is set.
std::string s3_access_credential(const S3ClientConfig& s3);

// The names of the secrets `remote` sends to an SFTP host: "password", "privateKey" or both
// joined with ", "; empty when neither is set.
std::string sftp_credential(const RemoteAccessOptions& remote);

// Declares the S3 store the node's keys are sent to: its "endpoint" when set, else AWS's
// service for the region. Nothing without keys (the stages send nothing to a store then).
void declare_s3_store(const RemoteAccessOptions& access);

// The forms of location an executor opens besides a local path.
struct LocationForms {
  bool web = false;   // http:// and https:// (any letter case), with the node's headers
  bool sftp = false;  // sftp://, with the node's SFTP credentials
  bool s3 = false;    // s3:// and s3a://, signed with the node's S3 keys
};

// Declares what `location` names for a stage that opens the `forms` given and takes any other
// text for a local path: a web page (a host, with "headers" when the node sends any), an SFTP
// host ("sftp://host:port", with its credentials), an S3 object and the host its bucket is
// reached at (with the keys), or a local path of `shape`. `property` is the node's key.
void declare_location(std::string_view location, ReachAccess access, ReachShape shape, std::string_view property,
                      const RemoteAccessOptions& remote, LocationForms forms);

// Declares the destination a stage lands artifacts under (archive extraction, artifact copy),
// as the executors tell one from the other, untrimmed: an s3:// or s3a:// prefix (its objects,
// and the host the keys go to for its bucket), else a local folder written inside, whatever it
// looks like ("gs://b" is a folder "gs:" to them).
void declare_landing_destination(std::string_view destination, const RemoteAccessOptions& remote);

}  // namespace sorbel
