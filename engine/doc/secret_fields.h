#pragma once
// The one rule of what a configuration member holds in secret: sealing at rest, masking in
// listings, the MCP tools, the console, validation output and run messages all ask it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// True when a member named `name` holds a secret by its name: a field key the component
// catalog marks "secret": true for any component, or a name is_secret_name accepts. The keys
// "url" and "uri", which some components mark secret but which name an address everywhere
// else, are left to the value's form (is_secret_member).
bool is_secret_field(std::string_view name);

// True when the member (`name`, `value`) must not be shown or stored in clear: a secret field
// holding a non-empty text that is not a "${...}" placeholder, any text that carries a
// credential in its own form (holds_credential: URL user information, credential query
// parameters, libpq "password=", ODBC "PWD=", authorisation schemes, private keys, prefixed
// tokens), or a text holding a JSON object or array that has a literal secret of its own
// (a key file pasted into a field).
bool is_secret_member(std::string_view name, std::string_view value);

// `value` masked in place, depth first, for a listing or an answer: a secret field holding a
// text or a number becomes "***"; so does the "value" of a pair object whose "name", "key",
// "header", "field" or "param" names a secret ([{"name": "X-Api-Key", "value": "..."}]) or
// that says "secret": true (a context variable); a text holding a JSON object or array is
// masked by these rules and written back compact; any other text goes through
// mask_credentials; objects and arrays are masked by the same rules. Booleans and nulls stay.
void mask_secret_members(Json& value);

// `value` masked in place as an answer made of records rather than of settings shows it: asset
// ids, assets, lineage, catalog entries, impact and freshness. Every text and every member name
// goes through mask_credentials, so a credential in its own form never shows while the host
// and the database still do; a member's name does not make its value secret, since a record's
// names are its own (a glossary term "token", a column "password"). Numbers, booleans and nulls
// stay. Every face that answers with such records passes the answer through here.
void mask_record_credentials(Json& value);

// A file's text as someone who may not see secrets reads it: a JSON object or array masked by
// mask_secret_members (written indented; the text as it was when nothing was masked); a text
// that reads as XML ("<?xml", a comment, a DOCTYPE, or "<" and a name after blanks) with the value of
// every attribute whose name is secret (is_secret_field, a namespace prefix aside:
// password="***", apiKey='***'), the text and CDATA inside every element whose name is secret
// and inside all it holds (<password>***</password>), and the "value" attribute and the text
// of a pair element whose name, key, header, field or param attribute names a secret or that
// says secret="true" (<add key="DbPassword" value="***"/>) masked, placeholders and blanks
// kept, and every other attribute value, text and comment through mask_credentials on its own;
// any other text with each "name = value", "name: value" or "export NAME=value" line whose
// name is secret (is_secret_field) ending in "***", and then mask_credentials over the whole (a
// token in a remote's URL in .git/config, a private key). Everything else stays byte for byte.
// Pure.
std::string mask_secret_text_document(std::string_view text);

// At most how many bytes masking takes while it works, beside what it is handed, for a caller
// that budgets the memory of an answer: mask_secret_members over the value read from `text`
// (the documents its texts hold, read in turn, and the masked copy of a text); and
// mask_secret_text_document over `text`, its result included (a text that may read as a JSON
// object or array: the value read, its masked copy and the masked value's indented text; the
// lines of any other text: the masked text and the copies that masking its credentials makes).
// Whoever changes how masking works keeps these in step with it.
std::uint64_t mask_secret_members_cost(std::string_view text);
std::uint64_t mask_secret_text_document_cost(std::string_view text);

// The name of the first member (depth first) that holds a mask mask_secret_members writes where
// a secret stood: a text that is "***" (blanks aside), or "***" where a credential stands in a
// value's own form ("password=***", "postgres://***@host", "Bearer ***"). Writing such a
// document back would replace the secret with the mask. None when there is no such member.
std::optional<std::string> masked_secret_member(const Json& value);

// The key, as written, of the first member (depth first, in document order) that holds a
// literal secret: a secret field whose value is a number, any member whose text
// is_secret_member takes for a secret, or the "value" of a secret pair (named by the pair's
// name, or "value" for one marked "secret": true). None when there is none.
std::optional<std::string> literal_secret_member(const Json& value);

}  // namespace sorbel
