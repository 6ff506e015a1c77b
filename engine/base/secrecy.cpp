#include "engine/base/secrecy.h"

#include <algorithm>
#include <array>
#include <vector>

#include "engine/base/base64_text.h"
#include "engine/base/connection_text.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  char previous = 0;
  for (char c : name) {
    if (!is_alnum(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      if (is_upper(c) && (is_lower(previous) || is_digit(previous)) && !word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
      word.push_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
    }
    previous = c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

constexpr std::array<std::string_view, 18> kSecretWords = {
    "password",   "passwd",         "passphrase", "secret",     "token",
    "apikey",     "privatekey",     "accesskey",  "accountkey", "connectionstring",
    "connstring", "credential",     "bearer",     "authorization",
    "authheader", "cookie",         "signingkey", "subscriptionkey"};

// Names that hold a secret word but no secret: where a token is fetched, token counts and
// prices, SASL settings, and the paging positions APIs call tokens.
constexpr std::array<std::string_view, 17> kLookalikes = {
    "tokenurl",        "tokenendpoint",   "saslmechanism",           "saslusername",
    "maxtokens",       "maxinputtokens",  "maxoutputtokens",         "inputusdpermilliontokens",
    "outputusdpermilliontokens", "tokencount", "skiptoken", "pagetoken", "nextpagetoken",
    "nexttoken",       "continuationtoken", "resumptiontoken", "synctoken"};

constexpr std::string_view kMask = "***";
constexpr std::string_view kUserinfoEnd = "/?# \t\r\n,'\"<>";

bool literal(std::string_view text) {
  std::string_view t = trim_view(text);
  return !t.empty() && !t.starts_with("${");
}

// [begin, end) of a range of the text.
struct Span {
  std::size_t begin = 0, end = 0;
};

// The user information of every "scheme://" URL: from after "://" to the last "@" before the
// authority ends.
std::vector<Span> url_userinfo_spans(std::string_view text) {
  std::vector<Span> out;
  for (std::size_t pos = 0; (pos = text.find("://", pos)) != std::string_view::npos;) {
    pos += 3;
    std::size_t end = text.find_first_of(kUserinfoEnd, pos);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t at = text.substr(pos, end - pos).rfind('@');
    if (at != std::string_view::npos) out.push_back({pos, pos + at});
  }
  return out;
}

bool is_param_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool is_param_start_separator(char c) {
  return c == '?' || c == '&' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' ||
         c == '"' || c == '>';
}

// True when a parameter name that starts at `name_begin` follows a chain of connection scheme
// prefixes that itself starts the text or follows a separator: "postgres:password=...".
bool follows_connection_prefix(std::string_view text, std::size_t name_begin) {
  std::size_t pos = name_begin;
  bool found = false;
  while (pos > 0 && text[pos - 1] == ':') {
    std::size_t word = pos - 1;
    while (word > 0 && is_alnum(text[word - 1])) --word;
    if (!is_connection_scheme(text.substr(word, pos - 1 - word))) return false;
    found = true;
    pos = word;
  }
  return found && (pos == 0 || is_param_start_separator(text[pos - 1]));
}

// The closing quote of a value in double quotes that opens at `open`, where ADO.NET writes a
// quote inside the value twice; none when the line ends first.
std::size_t double_quote_close(std::string_view text, std::size_t open) {
  for (std::size_t at = open + 1; at < text.size(); ++at) {
    if (text[at] == '\n') return std::string_view::npos;
    if (text[at] != '"') continue;
    if (at + 1 < text.size() && text[at + 1] == '"') {
      ++at;
      continue;
    }
    return at;
  }
  return std::string_view::npos;
}

// Where a bare value that starts at `value_begin` meets the closing quote of a quoted text the
// parameter at `name_begin` stands in ("'host=h password=p' AS db", an XML attribute
// conn='password=p'): the first quote of a kind that is open on the parameter's line before
// it. npos when there is none. A quote of a kind that is closed before the parameter may
// belong to the value, which then runs on.
std::size_t closing_quote(std::string_view text, std::size_t name_begin, std::size_t value_begin) {
  std::size_t line_start = 0;
  if (name_begin > 0)
    if (const std::size_t newline = text.rfind('\n', name_begin - 1); newline != std::string_view::npos)
      line_start = newline + 1;
  const std::string_view before = text.substr(line_start, name_begin - line_start);
  std::size_t end = std::string_view::npos;
  for (const char quote : {'\'', '"'}) {
    if (std::count(before.begin(), before.end(), quote) % 2 == 0) continue;
    end = std::min(end, text.find(quote, value_begin));
  }
  return end;
}

// The value of every credential parameter: for each "=", the name before it (spaces before
// the "=" allowed, as libpq allows them) must start the text, follow a separator or follow a
// connection scheme prefix. A value in single quotes or braces is taken whole with them, one
// in double quotes (ADO.NET, an XML attribute) without its quotes, any other to the next
// separator, less a closing quote of a quoted text it stands in ("'host=h password=p'").
std::vector<Span> credential_param_spans(std::string_view text) {
  std::vector<Span> out;
  std::size_t resume = 0;
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    if (eq < resume) continue;
    std::size_t name_end = eq;
    while (name_end > 0 && text[name_end - 1] == ' ') --name_end;
    std::size_t name_begin = name_end;
    while (name_begin > 0 && is_param_name_char(text[name_begin - 1])) --name_begin;
    if (name_begin == name_end) continue;
    if (name_begin > 0 && !is_param_start_separator(text[name_begin - 1]) &&
        !follows_connection_prefix(text, name_begin))
      continue;
    if (!is_credential_parameter(text.substr(name_begin, name_end - name_begin))) continue;
    std::size_t value_begin = eq + 1;
    while (value_begin < text.size() && text[value_begin] == ' ') ++value_begin;
    std::size_t value_end = value_begin;
    const std::size_t double_close = value_begin < text.size() && text[value_begin] == '"'
                                         ? double_quote_close(text, value_begin)
                                         : std::string_view::npos;
    if (double_close != std::string_view::npos) {
      out.push_back({value_begin + 1, double_close});
      resume = double_close + 1;
      continue;
    }
    if (value_begin < text.size() && (text[value_begin] == '{' || text[value_begin] == '\'')) {
      const char close = text[value_begin] == '{' ? '}' : '\'';
      value_end = value_begin + 1;
      // A backslash escapes a quote inside libpq's quotes; ODBC writes a brace inside braces
      // twice ("{ab}}c}").
      while (value_end < text.size()) {
        if (close == '\'' && text[value_end] == '\\') {
          value_end += 2;
          continue;
        }
        if (text[value_end] == close) {
          if (close == '}' && value_end + 1 < text.size() && text[value_end + 1] == '}') {
            value_end += 2;
            continue;
          }
          break;
        }
        ++value_end;
      }
      value_end = std::min(text.size(), value_end + 1);
      // Whatever is glued to the closing quote still belongs to the value, up to the end of a
      // tag it stands in.
      value_end = std::min(text.size(), text.find_first_of("&;# \t\r\n/>", value_end));
    } else {
      value_end = text.find_first_of("&;# \t\r\n", value_begin);
      if (value_end == std::string_view::npos) value_end = text.size();
      value_end = std::min(value_end, closing_quote(text, name_begin, value_begin));
    }
    out.push_back({value_begin, value_end});
    resume = value_end;
  }
  return out;
}

bool is_token68_char(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}
bool is_base64url_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }
// Where an authorisation scheme word may start: the text's start, white space, a quote, ":"
// (a header written "Authorization: Bearer ...") or "=" and "," (a header list).
bool opens_scheme(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  return std::string_view(" \t\r\n'\":=,").find(text[at - 1]) != std::string_view::npos;
}

// A Bearer token as HTTP writes it (token68): long enough and shaped like a key rather than a
// word, so that prose ("Bearer authentication") is left alone.
bool looks_like_bearer_token(std::string_view token) {
  if (token.size() < 8) return false;
  if (token.size() >= 20) return true;
  return std::any_of(token.begin(), token.end(),
                     [](char c) { return is_digit(c) || std::string_view("-._~+/=").find(c) != std::string_view::npos; });
}

// Basic credentials are "user:password" in padded base64; anything else after the word is prose.
bool looks_like_basic_credentials(std::string_view token) {
  auto decoded = decode_base64(token);
  return decoded && decoded->find(':') != std::string::npos;
}

// The credentials of a Digest authorisation: a list of name=value pairs of which "response"
// (or "username" with "realm") shows it is one, up to the end of the line.
bool looks_like_digest_credentials(std::string_view rest) {
  const std::string lower = ascii_lower(rest);
  return lower.find("response=") != std::string::npos ||
         (lower.find("username=") != std::string::npos && lower.find("realm=") != std::string::npos);
}

// The credential after each "Bearer", "Token", "Basic" or "Digest" scheme word (any case)
// followed by blanks. "Token" is the scheme of many APIs that call their keys tokens; it is
// held to the Bearer rule, so that prose ("token expired") is left alone.
std::vector<Span> auth_scheme_spans(std::string_view text) {
  std::vector<Span> out;
  for (const std::string_view scheme : {std::string_view("digest")}) {
    for (std::size_t at = 0; at + scheme.size() < text.size(); ++at) {
      if (!opens_scheme(text, at) || !iequals_ascii(text.substr(at, scheme.size()), scheme)) continue;
      std::size_t begin = at + scheme.size();
      if (text[begin] != ' ' && text[begin] != '\t') continue;
      while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
      std::size_t end = text.find_first_of("\r\n", begin);
      if (end == std::string_view::npos) end = text.size();
      if (end > begin && looks_like_digest_credentials(text.substr(begin, end - begin))) out.push_back({begin, end});
      at = end > at ? end - 1 : at;
    }
  }
  for (const std::string_view scheme :
       {std::string_view("bearer"), std::string_view("token"), std::string_view("basic")}) {
    for (std::size_t at = 0; at + scheme.size() < text.size(); ++at) {
      if (!opens_scheme(text, at) || !iequals_ascii(text.substr(at, scheme.size()), scheme)) continue;
      std::size_t begin = at + scheme.size();
      if (text[begin] != ' ' && text[begin] != '\t') continue;
      while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
      std::size_t end = begin;
      while (end < text.size() && is_token68_char(text[end])) ++end;
      while (end < text.size() && text[end] == '=') ++end;
      const std::string_view token = text.substr(begin, end - begin);
      const bool credential = scheme == "basic" ? looks_like_basic_credentials(token) : looks_like_bearer_token(token);
      if (credential) out.push_back({begin, end});
      at = end > at ? end - 1 : at;
    }
  }
  return out;
}

// Every JSON Web Token: "eyJ" (the base64url of a JSON object's start), then the rest of its
// header, a ".", its payload, a "." and its signature (empty for an unsigned token).
std::vector<Span> json_web_token_spans(std::string_view text) {
  std::vector<Span> out;
  for (std::size_t at = text.find("eyJ"); at != std::string_view::npos; at = text.find("eyJ", at + 1)) {
    if (at > 0 && (is_base64url_char(text[at - 1]) || text[at - 1] == '.')) continue;
    std::size_t end = at;
    std::size_t parts[3] = {0, 0, 0};
    int part = 0;
    for (; end < text.size(); ++end) {
      if (is_base64url_char(text[end])) {
        ++parts[part];
      } else if (text[end] == '.' && part < 2) {
        ++part;
      } else {
        break;
      }
    }
    if (part != 2 || parts[0] < 10 || parts[1] < 2) continue;
    out.push_back({at, end});
    at = end;
  }
  return out;
}

// The body of every PEM private key block ("-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN
// OPENSSH PRIVATE KEY-----", "-----BEGIN PGP PRIVATE KEY BLOCK-----" ...): from after the
// header and the white space that follows it to the white space before the matching END line,
// or to the end of the text when there is none. Public keys and certificates are left alone.
std::vector<Span> private_key_spans(std::string_view text) {
  std::vector<Span> out;
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    const std::size_t label_begin = at + kBegin.size();
    const std::size_t label_end = text.find("-----", label_begin);
    if (label_end == std::string_view::npos) break;
    const std::string_view label = text.substr(label_begin, label_end - label_begin);
    if (label.find('\n') != std::string_view::npos || label.find("PRIVATE KEY") == std::string_view::npos) continue;
    std::size_t begin = label_end + 5;
    while (begin < text.size() && std::string_view(" \t\r\n").find(text[begin]) != std::string_view::npos) ++begin;
    std::size_t end = text.find("-----END ", begin);
    if (end == std::string_view::npos) end = text.size();
    while (end > begin && std::string_view(" \t\r\n").find(text[end - 1]) != std::string_view::npos) --end;
    if (end > begin) out.push_back({begin, end});
    at = end;
  }
  return out;
}

// Keys and tokens whose issuers mark them with a prefix: GitHub (ghp_, gho_, ghu_, ghs_, ghr_,
// github_pat_), GitLab (glpat-), Slack (xoxb- and the others), Stripe (sk_live_ ...), OpenAI
// and Anthropic style keys (sk-), Google API keys (AIza), npm (npm_) and PyPI (pypi-). The
// prefix stays, the rest is the credential, so that a masked value still says what it was.
struct TokenPrefix {
  std::string_view prefix;
  std::size_t min_body;  // characters after the prefix
};
constexpr std::array<TokenPrefix, 20> kTokenPrefixes = {{
    {"ghp_", 30},     {"gho_", 30},     {"ghu_", 30},     {"ghs_", 30},    {"ghr_", 30},
    {"github_pat_", 22}, {"glpat-", 20}, {"xoxb-", 10},    {"xoxp-", 10},   {"xoxa-", 10},
    {"xoxr-", 10},    {"xoxs-", 10},    {"sk_live_", 16}, {"rk_live_", 16}, {"sk_test_", 16},
    {"sk-", 32},      {"AIza", 30},     {"npm_", 30},     {"pypi-", 40},   {"glrt-", 20},
}};

bool is_token_body_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

std::vector<Span> prefixed_token_spans(std::string_view text) {
  std::vector<Span> out;
  for (const TokenPrefix& p : kTokenPrefixes) {
    for (std::size_t at = text.find(p.prefix); at != std::string_view::npos; at = text.find(p.prefix, at + 1)) {
      if (at > 0 && is_token_body_char(text[at - 1])) continue;
      const std::size_t begin = at + p.prefix.size();
      std::size_t end = begin;
      while (end < text.size() && is_token_body_char(text[end])) ++end;
      if (end - begin < p.min_body) continue;
      // Words joined by hyphens ("sk-learn-...") are not keys: a key mixes letters and digits.
      const std::string_view body = text.substr(begin, end - begin);
      if (!std::any_of(body.begin(), body.end(), is_digit)) continue;
      out.push_back({begin, end});
      at = end;
    }
  }
  return out;
}

// The credentials that stand in a value by their form alone, wherever they stand: the
// authorisation schemes, JSON Web Tokens, private keys and prefixed tokens.
std::vector<Span> bare_credential_spans(std::string_view text) {
  std::vector<Span> spans = auth_scheme_spans(text);
  for (const Span& s : json_web_token_spans(text)) spans.push_back(s);
  for (const Span& s : private_key_spans(text)) spans.push_back(s);
  for (const Span& s : prefixed_token_spans(text)) spans.push_back(s);
  return spans;
}

std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && ((value.front() == '{' && value.back() == '}') ||
                            (value.front() == '\'' && value.back() == '\'')))
    return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

bool is_secret_name(std::string_view name) {
  const std::vector<std::string> words = name_words(name);
  if (words.empty()) return false;
  std::string joined;
  for (const auto& w : words) joined += w;
  for (std::string_view lookalike : kLookalikes)
    if (joined == lookalike) return false;
  if (joined == "pat" || joined == "auth") return true;
  for (std::string_view word : kSecretWords)
    if (joined.find(word) != std::string::npos) return true;
  for (const auto& w : words)
    if (w == "sas") return true;
  return words.back() == "pwd" || words.back() == "pass" || words.back() == "signature";
}

bool is_credential_parameter(std::string_view name) {
  const std::string l = ascii_lower(trim_view(name));
  for (std::string_view exact : {"key", "sig", "signature", "code", "x-amz-signature", "x-amz-credential"})
    if (l == exact) return true;
  return is_secret_name(name);
}

std::vector<std::string_view> credential_values(std::string_view value) {
  std::vector<std::string_view> out;
  for (const Span& user : url_userinfo_spans(value)) {
    std::string_view info = value.substr(user.begin, user.end - user.begin);
    // The password follows the first ":" outside a "${...}" placeholder.
    for (std::size_t i = 0; i < info.size(); ++i) {
      if (info.compare(i, 2, "${") == 0) {
        std::size_t close = info.find('}', i);
        if (close == std::string_view::npos) break;
        i = close;
      } else if (info[i] == ':') {
        if (literal(info.substr(i + 1))) out.push_back(info.substr(i + 1));
        break;
      }
    }
  }
  for (const Span& p : credential_param_spans(value)) {
    std::string_view v = unquoted(value.substr(p.begin, p.end - p.begin));
    if (literal(v)) out.push_back(v);
  }
  for (const Span& b : bare_credential_spans(value)) {
    const std::string_view v = value.substr(b.begin, b.end - b.begin);
    // A token that is a parameter's value already came with it.
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

bool holds_credential(std::string_view value) { return !credential_values(value).empty(); }

std::string mask_credentials(std::string_view value) {
  std::vector<Span> spans = url_userinfo_spans(value);
  // An empty value ('' or {}) hides nothing and stays as written.
  // A value that is the mask already stays as it stands, so that masking twice changes nothing.
  for (const Span& p : credential_param_spans(value)) {
    const std::string_view inner = trim_view(unquoted(value.substr(p.begin, p.end - p.begin)));
    if (!inner.empty() && inner != kMask) spans.push_back(p);
  }
  for (const Span& b : bare_credential_spans(value)) spans.push_back(b);
  // A parameter inside a user part is hidden with it: the earlier span wins.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t at = 0;
  for (const Span& s : spans) {
    if (s.begin < at) {  // overlapping spans are hidden as one
      at = std::max(at, s.end);
      continue;
    }
    out.append(value.substr(at, s.begin - at));
    out.append(kMask);
    at = s.end;
  }
  out.append(value.substr(at));
  return out;
}

bool holds_credential_mask(std::string_view text) {
  for (std::size_t at = text.find("***"); at != std::string_view::npos; at = text.find("***", at + 1)) {
    std::string_view before = text.substr(0, at);
    const std::string_view after = text.substr(at + 3);
    if (before.ends_with("://") && after.starts_with("@")) return true;
    // A member of JSON written inside a text: "password":"***".
    if (before.ends_with("\"") && after.starts_with("\"")) return true;
    for (const TokenPrefix& p : kTokenPrefixes)
      if (before.ends_with(p.prefix)) return true;
    while (!before.empty() && std::string_view(" \t\r\n").find(before.back()) != std::string_view::npos)
      before.remove_suffix(1);
    if (before.ends_with("=")) return true;
    if (before.ends_with("PRIVATE KEY-----") || before.ends_with("PRIVATE KEY BLOCK-----")) return true;
    const std::string lowered = ascii_lower(before);
    for (std::string_view scheme : {"bearer", "basic", "token", "digest"})
      if (lowered.ends_with(scheme)) return true;
  }
  return false;
}

namespace {

bool opens_value(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  if (c == '\'' || c == '"' || c == '=' || c == ':' || c == '@' || c == '{' || c == '(' || c == '[') return true;
  if (c != ' ' && c != '\t') return false;
  std::size_t k = at - 1;
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  return k > 0 && (text[k - 1] == '=' || text[k - 1] == ':');
}

bool closes_value(std::string_view text, std::size_t end) {
  if (end >= text.size()) return true;
  return std::string_view("'\" \t\r\n&;@,)]}").find(text[end]) != std::string_view::npos;
}

}  // namespace

std::string mask_secret_occurrences(std::string_view text, std::string_view secret, std::string_view mask) {
  if (secret.empty()) return std::string(text);
  const bool anywhere = secret.size() >= kPlainMaskMinBytes;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
    if (at < from) continue;
    const std::size_t end = at + secret.size();
    if (!anywhere && !(opens_value(text, at) && closes_value(text, end))) continue;
    out.append(text.substr(from, at - from));
    out.append(mask);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

namespace {

// Keys of connection-string pieces and URL query parameters that say who connects or with what
// proof: user names, and every credential parameter. An identity names a place, never these.
bool is_connection_credential_key(std::string_view raw) {
  const std::string key = ascii_lower(trim_view(raw));
  for (std::string_view exact : {"pwd", "pw", "pass", "uid", "usr", "user", "username", "user id", "userid",
                                 "user_id", "login", "auth", "authorization"})
    if (key == exact) return true;
  if (key.find("signature") != std::string::npos) return true;
  return is_credential_parameter(key);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query key as the server reads it: "+" is a space and %XX a byte, so that "pass%77ord" is
// recognised as what it is.
std::string decoded_query_key(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string strip_url_form(std::string_view text);

// ODBC and ADO.NET strings: credential pieces dropped, the others kept as written (a value that
// is itself a URL loses its own credentials), empty pieces dropped, joined with ";".
std::string strip_odbc_form(std::string_view text) {
  std::string out;
  for (std::string_view piece : odbc_pieces(text)) {
    if (trim_view(piece).empty()) continue;
    const std::size_t eq = piece.find('=');
    if (is_connection_credential_key(piece.substr(0, eq))) continue;
    if (!out.empty()) out.push_back(';');
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : trim_view(piece.substr(eq + 1));
    if (is_url_form(value)) {
      out.append(piece.substr(0, eq + 1));
      out.append(strip_url_form(value));
    } else {
      out.append(piece);
    }
  }
  return out;
}

// libpq keyword strings ("host=h dbname=d password='x y'"): each key = value pair (a value in
// single quotes may hold spaces and backslash escapes) or lone word, credential pairs dropped,
// the others kept as written and joined by one space.
std::string strip_libpq_form(std::string_view text) {
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  const auto space = [&](std::size_t at) {
    return at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r');
  };
  while (i < text.size()) {
    while (space(i)) ++i;
    if (i >= text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !space(i) && text[i] != '=') ++i;
    const std::string_view key = text.substr(start, i - start);
    std::size_t after_key = i;
    while (space(after_key)) ++after_key;
    if (after_key < text.size() && text[after_key] == '=') {
      i = after_key + 1;
      while (space(i)) ++i;
      if (i < text.size() && text[i] == '\'') {
        for (++i; i < text.size() && text[i] != '\''; ++i)
          if (text[i] == '\\') ++i;
        if (i < text.size()) ++i;
      } else {
        while (i < text.size() && !space(i)) ++i;
      }
    }
    if (is_connection_credential_key(key)) continue;
    kept.push_back(text.substr(start, std::min(i, text.size()) - start));
  }
  std::string out;
  for (std::string_view piece : kept) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

// "name=value;..." parameters after a URL's host or path (JDBC writes its settings there).
std::string strip_url_params(std::string_view part) {
  const std::size_t semi = part.find(';');
  if (semi == std::string_view::npos) return std::string(part);
  std::string out(part.substr(0, semi));
  for (std::string_view piece : odbc_pieces(part.substr(semi + 1))) {
    if (trim_view(piece).empty() || is_connection_credential_key(piece.substr(0, piece.find('=')))) continue;
    out.push_back(';');
    out.append(piece);
  }
  return out;
}

// A query ("a=1&token=t") without its credential parameters, "&"-joined; empty when none stays.
std::string strip_query(std::string_view query) {
  std::string kept;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view param = query.substr(start, end - start);
    start = end + 1;
    if (param.empty() || is_connection_credential_key(decoded_query_key(param.substr(0, param.find('='))))) continue;
    if (!kept.empty()) kept.push_back('&');
    kept.append(param);
  }
  return kept;
}

std::string strip_url_form(std::string_view text) {
  const std::size_t sep = text.find("://");
  const std::string_view prefix = text.substr(0, sep + 3);
  std::string_view rest = text.substr(sep + 3);
  std::string_view fragment;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // A password may hold ";" but a host never holds "@": the user information goes first.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out(prefix);
  out += strip_url_params(authority);
  out += strip_url_params(path);
  if (const std::string kept = strip_query(query); !kept.empty()) out += "?" + kept;
  out.append(fragment);
  return out;
}

// A bare address ("user:password@host/path", "db?motherduck_token=t"): the user information
// before the first "/" and the credential parameters of a query go.
std::string strip_bare_form(std::string_view text) {
  std::string_view query;
  bool has_query = false;
  if (std::size_t q = text.find('?'); q != std::string_view::npos) {
    query = text.substr(q + 1);
    text = text.substr(0, q);
    has_query = true;
  }
  const std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  const std::string_view remainder = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out(authority);
  out += remainder;
  if (has_query)
    if (const std::string kept = strip_query(query); !kept.empty()) out += "?" + kept;
  return out;
}

std::string strip_connection_text(std::string_view text) {
  if (is_url_form(text)) return strip_url_form(text);
  if (is_keyword_form(text)) {
    if (text.find(';') != std::string_view::npos) return strip_odbc_form(text);
    return strip_libpq_form(text);
  }
  if (const std::size_t prefix = connection_prefix_end(text); prefix > 0)
    return std::string(text.substr(0, prefix)) + strip_connection_text(text.substr(prefix));
  return strip_bare_form(text);
}

}  // namespace

std::string strip_credentials(std::string_view text) {
  // A text stripped in one form may read as another once a piece is gone ("u@Server=s;Pwd=p"
  // without its user is an ODBC string): strip until nothing more goes, so that an id read
  // again is the id it was. Each pass only removes or masks; a few passes settle any text.
  // Masked first, so that whatever the display rule finds is gone even where a piece's form
  // reads otherwise to the stripping (a quote that libpq would take as part of another value).
  std::string out = mask_credentials(strip_connection_text(mask_credentials(text)));
  for (int pass = 0; pass < 8; ++pass) {
    std::string again = mask_credentials(strip_connection_text(out));
    if (again == out) break;
    out = std::move(again);
  }
  return out;
}

}  // namespace sorbel
