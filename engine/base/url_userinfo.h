#pragma once
// URLs may carry a user name and password (nats://user:secret@host, amqp://user:secret@
// host/vhost); a message that quotes such a URL, ours or a client library's, must not carry
// them on into logs and run records.

#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// `text` with the user information ("user:password@") of every "scheme://" URL in it removed.
// The authority of a URL ends at "/", "?", "#", white space, a comma, a quote or angle bracket,
// or the end of the text; the last "@" before that end closes the user information.
std::string strip_url_userinfo(std::string_view text);

// The passwords of the user information of every "scheme://" URL in `text`, in order: the text
// after the first ":" of the user information ("amqp://user:secret@host" gives "secret"); a URL
// with no password, or an empty one, gives none. Views into `text`.
std::vector<std::string_view> url_passwords(std::string_view text);

}  // namespace sorbel
