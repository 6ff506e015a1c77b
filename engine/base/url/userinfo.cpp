#include "engine/base/url/userinfo.h"

#include <algorithm>

#include "engine/base/secrecy.h"

namespace sorbel {

namespace {

// Where the authority of a URL inside a longer text ends.
constexpr std::string_view kAuthorityEnd = "/?# \t\r\n,'\"<>";
// Where a URL inside a longer text ends.
constexpr std::string_view kUrlEnd = " \t\r\n'\"<>";

// The query of a URL that runs from `query` (just after its "?") to `end`, with the value of
// every credential parameter replaced by "***".
std::string masked_query(std::string_view query) {
  std::string out;
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t sep = query.find_first_of("&;", at);
    if (sep == std::string_view::npos) sep = query.size();
    const std::string_view pair = query.substr(at, sep - at);
    const std::size_t eq = pair.find('=');
    // A token in its own form (a JSON Web Token) is a credential under any parameter name.
    if (eq != std::string_view::npos &&
        (is_credential_parameter(pair.substr(0, eq)) || holds_credential(pair.substr(eq + 1)))) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    if (sep < query.size()) out.push_back(query[sep]);
    at = sep + 1;
  }
  return out;
}

}  // namespace

std::string url_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An authority that ends at the ":" of a following "scheme://" ("a://b@c://d:e@f") leaves
    // that ":" behind: the next URL starts one byte back.
    const std::size_t scheme = text.find("://", pos > 0 && text[pos - 1] == ':' ? pos - 1 : pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    std::size_t end = text.find_first_of(kAuthorityEnd, start);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out.append(text.substr(start + at + 1, end - start - at - 1));
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end;
    // The rest of this URL: its path, then a query whose credentials are hidden.
    // A URL that follows (another address of a list, one inside a query) is a URL of its own;
    // the end is looked for only up to it, so that a text of many URLs is read once.
    std::size_t next_url = text.find("://", text[pos - 1] == ':' ? pos - 1 : pos);
    const std::size_t limit = next_url == std::string_view::npos ? text.size() : std::max(pos, next_url);
    std::size_t url_end = text.substr(pos, limit - pos).find_first_of(kUrlEnd);
    url_end = url_end == std::string_view::npos ? limit : pos + url_end;
    const std::size_t question = text.substr(pos, url_end - pos).find('?');
    if (question == std::string_view::npos) continue;
    const std::size_t query = pos + question + 1;
    std::size_t query_end = text.substr(query, url_end - query).find('#');
    query_end = query_end == std::string_view::npos ? url_end : query + query_end;
    out.append(text.substr(pos, query - pos));
    out.append(masked_query(text.substr(query, query_end - query)));
    pos = query_end;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string_view> url_passwords(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; (pos = text.find("://", pos)) != std::string_view::npos;) {
    pos += 3;
    std::size_t end = text.find_first_of(kAuthorityEnd, pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(pos, end - pos);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) out.push_back(userinfo.substr(colon + 1));
  }
  return out;
}

}  // namespace sorbel
