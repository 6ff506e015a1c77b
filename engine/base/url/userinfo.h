#pragma once
// URLs may carry a user name and password (nats://user:secret@host, amqp://user:secret@
// host/vhost); a message that quotes such a URL, ours or a client library's, must not carry
// them on into logs and run records.

#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// `text` as a message, log line or record may show it: every "scheme://" URL in it without
// its user information ("user:password@"), and with the value of each credential parameter of
// its query (is_credential_parameter: token, access_token, api_key, key, sig, password, ...),
// and of each parameter whose value is a credential in its own form (holds_credential: a JSON
// Web Token), shown as "***" ("?token=***&page=2"). The authority of a URL ends at "/", "?", "#", white
// space, a comma, a quote or angle bracket, or the end of the text; the last "@" before that
// end closes the user information. The URL itself ends at white space, a quote or an angle
// bracket; its query at "#". The one function for showing a URL: every message and record
// that shows one passes it through here.
std::string url_for_display(std::string_view text);

// The passwords of the user information of every "scheme://" URL in `text`, in order: the text
// after the first ":" of the user information ("amqp://user:secret@host" gives "secret"); a URL
// with no password, or an empty one, gives none. Views into `text`.
std::vector<std::string_view> url_passwords(std::string_view text);

}  // namespace sorbel
