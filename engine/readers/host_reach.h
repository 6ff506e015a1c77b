#pragma once
// The hosts the clients of a stage connect to, declared (engine/base/reach/stage_reach.h) by the
// code that writes their addresses into the stage's settings: a URL as the client is handed it,
// "host:port" for a client of its own protocol, every member of a list, and the endpoint a
// default or the environment gives. Each declaration names the node property it came from and
// the credentials that go along: the property keys of the secrets ("password", "apiKey"), or
// "environment" for a client that takes the process environment's own, joined with ", ".
//
// Addresses are declared as a message may show them (url_for_display): never with a password or
// a credential parameter. A URL that carries one names its own property among the credentials.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/context/s3/signing.h"
#include "engine/readers/http_options.h"

namespace sorbel {

// The names among `names` that are not empty, in order, joined with ", ".
std::string credential_names(std::initializer_list<std::string_view> names);

// "headers" when one of `headers` (the node's own "headers") is a credential by its name
// (is_credential_header, the rule the HTTP agent keeps such headers off other hosts by), else
// empty.
std::string_view header_credential(const std::vector<HttpHeaderPair>& headers);

// What an HTTP request built from the node's "authType"/"authToken" and its own "headers"
// carries: "authToken" when http_auth_header makes a header, and header_credential of its
// headers; joined. Empty when it carries neither.
std::string http_request_credentials(const Json& props);

// Declares `url`, as the client is handed it, with `credential`; `property` joins the
// credentials when the URL carries a user's password or a credential parameter of its own.
void declare_url_host(std::string_view url, std::string_view property, std::string_view credential);

// Declares "{host}:{port}" for a client of its own protocol (FTP, SFTP, IMAP, SMTP); a host
// that already names a port ("h:2121", "[::1]:21") is declared as written.
void declare_host_port(std::string_view host, std::uint64_t port, std::string_view property,
                       std::string_view credential);

// Declares every member of a comma-separated list, trimmed, blank ones skipped, as the clients
// split it: each "host:port" of a Kafka broker list as written, or each URL of a NATS server list
// through declare_url_host.
void declare_host_list(std::string_view list, std::string_view property, std::string_view credential,
                       bool urls);

// Declares what a MongoDB connection string makes the driver open: every host of its host list
// as "host:port" (27017 unless given), or the name of a "mongodb+srv://" string, whose hosts
// the name's DNS records give; and the TLS files its options name (tlsCAFile,
// tlsCertificateKeyFile, tlsCRLFile) as reads. The credentials: `property` when the string holds
// a password, "environment" when it asks for MONGODB-AWS authentication, which reads the AWS
// variables. A text that is no MongoDB string is declared as written.
void declare_mongo_uri(std::string_view uri, std::string_view property);

// Declares the S3 store's endpoint that a request for `bucket` goes to under `config` (as
// s3_object_target addresses it), with the keys that sign it: "accessKey, secretKey" and
// "sessionToken" when one is given, or none for an anonymous connection.
void declare_s3_endpoint(const S3ClientConfig& config, std::string_view bucket, std::string_view property);

}  // namespace sorbel
