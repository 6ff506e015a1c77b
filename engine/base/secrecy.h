#pragma once
// What is secret, decided by a name's words and by a value's own form. Every place that seals,
// masks, lists or prints configuration asks these functions (through is_secret_field in
// engine/doc/secret_fields.h when a catalog flag may also decide), so that one rule holds
// everywhere. Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// True when a member or property named `name` holds a secret. The name is read as words: ASCII
// case is ignored, every run of characters other than letters and digits separates words, and
// so does a lower-case letter or digit followed by an upper-case one (x-api-key, X_API_KEY,
// xApiKey and "headers.Authorization" all read alike). Secret when the joined words hold
// password, passwd, passphrase, secret, token, apikey, privatekey, accesskey, accountkey,
// connectionstring, connstring, credential, bearer, authorization, authheader, cookie,
// signingkey or subscriptionkey (signingKey, Ocp-Apim-Subscription-Key); when "sas" is one of
// the words; when the last word is "pwd", "pass" or "signature" (X-Signature); or when the
// whole name is "pat" or "auth". A few look-alikes are not secret: tokenUrl, tokenEndpoint, maxTokens and the other
// token counts and prices, saslMechanism, saslUsername, and paging positions ($skiptoken,
// pageToken, nextPageToken, nextToken, continuationToken, resumptionToken, syncToken).
bool is_secret_name(std::string_view name);

// True for the name of a URL query or connection-string parameter that carries a credential:
// a secret name (is_secret_name), or, in any case, "key", "sig", "signature", "code",
// "x-amz-signature" or "x-amz-credential".
bool is_credential_parameter(std::string_view name);

// True when `value` carries a credential in its own form, whatever member holds it: the
// password of the user information of a "scheme://" URL; the value of a credential
// parameter (is_credential_parameter) written "name=value" at the start of the text, after
// "?", "&", ";", a quote, ">" (a tag's end) or white space, or after the connection scheme
// prefixes of DuckDB's ATTACH and DuckLake (is_connection_scheme: "postgres:password=...",
// "ducklake:postgres:...", "md:db?motherduck_token=..."): URL queries, libpq's
// "password=..." and "sslpassword=...", ODBC's and ADO.NET's "Pwd=...;Password=...", an XML
// attribute's password="..."; the credential of an HTTP authorisation written "Bearer
// <token>" or "Token <token>" (a token of 8 or more characters holding a digit or one of
// "-._~+/=", or of 20 or more), "Basic <base64 of user:password>" or "Digest <parameters>"
// (holding response=, or username= with realm=, to the end of the line), the word in any case
// at the start or after white space, a quote, ":", "=" or ","; a JSON Web Token ("eyJ" and base64url, three parts joined by "."); the body of a
// PEM private key ("-----BEGIN ... PRIVATE KEY-----"); and a token marked by its issuer's
// prefix (ghp_, github_pat_, glpat-, xoxb-, sk_live_, sk-, AIza, npm_, pypi- ...: the prefix,
// then a long run of letters and digits holding a digit). A credential written as a "${...}"
// placeholder, or empty, does not count.
bool holds_credential(std::string_view value);

// The credentials holds_credential finds, in order, as views into `value`: URL passwords and
// credential parameter values without their quotes or braces; placeholders and empty values
// left out.
std::vector<std::string_view> credential_values(std::string_view value);

// `value` with the credentials holds_credential looks for replaced by "***": the whole user
// information of each URL ("postgres://***@host/db"), each credential parameter's value, a
// single-quoted ('...') or braced ({...}) value whole with its quotes, a double-quoted one
// between its quotes (password="***"; ADO.NET writes a quote inside it twice), a bare value
// without the closing quote of a quoted text it ends ("'host=h password=***'"), the
// credential after the scheme word ("Bearer ***", "Digest ***"), each JSON Web Token, a
// private key's body ("-----BEGIN PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----") and a
// prefixed token after its prefix ("ghp_***"). Everything else is kept, so the address keeps
// its shape (host, port, database). Placeholders are masked too; a value that is the mask
// already stays, so masking a masked text changes nothing.
std::string mask_credentials(std::string_view value);

// `text`, an address or connection string that names a place, without whoever connects and
// whatever proves it, for an identity that must name the place alike however one connects (an
// asset id, which joins the lineage of pipelines that connect with different passwords, or
// with a placeholder): the user information of a URL; the pieces whose key names a user
// (user, uid, usr, username, login, ...) or a credential (is_credential_parameter, pwd, pass,
// auth, any key holding "signature") in a URL's query or its ";" settings (JDBC), in an ODBC
// or ADO.NET "key=value;..." string (braced values whole; pieces joined again by ";", empty
// ones dropped), in a libpq "key=value ..." string (quoted values whole; pieces joined again by
// one space) and in the query of a bare address; those forms again after connection scheme
// prefixes ("postgres:host=h dbname=d password=p" gives "postgres:host=h dbname=d"); and a bare
// address's "user:password@" before its first "/". What mask_credentials still finds (a token
// in its own form) is then masked. Texts that differ only in their credentials give one
// result, and a result stripped again stays as it is. Pure.
std::string strip_credentials(std::string_view text);

// True when `text` holds a mask where mask_credentials puts one: "***" as a URL's user
// information, after "=", after a scheme word, as a private key's body, after a token prefix,
// or as a JSON string ("\"***\"") inside the text. A document holding one, written back,
// would replace a secret with the mask.
bool holds_credential_mask(std::string_view text);

// Secrets of at least this many bytes are masked wherever their text occurs; shorter ones
// would match inside ordinary words ("p" in "support") and show which letters they hold.
inline constexpr std::size_t kPlainMaskMinBytes = 6;

// `text` with each occurrence of `secret` replaced by `mask`. A secret of kPlainMaskMinBytes
// or more is replaced wherever it occurs, also where it touches other letters (a password
// glued to a user name is still a password). A shorter one only where it stands as a value:
// right after the start of the text, a quote, "=", ":", "@" or an opening bracket, or after
// white space that follows "=" or ":"; and right before the end, a quote, white space, "&",
// ";", "@", ",", ")", "]" or "}". An empty secret changes nothing.
std::string mask_secret_occurrences(std::string_view text, std::string_view secret, std::string_view mask);

}  // namespace sorbel
