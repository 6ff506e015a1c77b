#pragma once
// Percent-encoding of the texts placed into URLs and form bodies: query values, URL template
// values, cursors, and the fields of application/x-www-form-urlencoded bodies. One rule for all
// of them, so that a text encodes identically wherever it is sent.

#include <string>
#include <string_view>

namespace sorbel {

// Every byte of `text` but the ASCII letters, the digits and "-", ".", "_", "~" written as "%"
// and two upper-case hexadecimal digits; a space is "%20" (never "+"), each byte of a multi-byte
// UTF-8 character is escaped on its own ("é" is "%C3%A9").
std::string percent_encode(std::string_view text);

// percent_encode, except that the bytes listed in `keep` stay as written (the sub-delimiters a
// path or an OData option may carry: "'()/!*,;=:@").
std::string percent_encode_keeping(std::string_view text, std::string_view keep);

// One segment of a URL path: percent_encode_keeping, and a segment of dots alone ("." or "..")
// has its dots encoded as well, whatever `keep` says, since an HTTP client would otherwise
// resolve it into another path. No name can climb out of its place in the path or reach
// another resource through "/", "?" or "#" unless `keep` lets those through.
std::string percent_encode_path_segment(std::string_view name, std::string_view keep = {});

// A field name or value of an application/x-www-form-urlencoded body: the same rule as
// percent_encode, so that "+" is sent as "%2B" and a space as "%20".
inline std::string form_urlencode(std::string_view text) { return percent_encode(text); }

}  // namespace sorbel
