/*
 * Judges single column names by a fixed pattern list and collects the names a node declares.
 * pii_category first reduces the name, then searches it for each pattern in turn, so a pattern
 * must itself be lower-case ASCII letters and digits or it can never match. declared_columns works
 * on its own, and nothing is kept between calls.
 */
#include "engine/governance/pii_columns.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/doc/node_props.h"

namespace sorbel {

namespace {

// Searched in this order: "ipaddress" must win over the address patterns, and nothing in the
// list may be shadowed by an earlier, shorter pattern of another category.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kPiiNamePatterns = {{
    {"email", "email"},
    {"ssn", "national_id"},
    {"socialsecurity", "national_id"},
    {"passport", "national_id"},
    {"nationalid", "national_id"},
    {"taxid", "national_id"},
    {"dateofbirth", "date_of_birth"},
    {"birthdate", "date_of_birth"},
    {"birthday", "date_of_birth"},
    {"firstname", "name"},
    {"lastname", "name"},
    {"fullname", "name"},
    {"surname", "name"},
    {"maidenname", "name"},
    {"creditcard", "financial"},
    {"cardnumber", "financial"},
    {"iban", "financial"},
    {"accountnumber", "financial"},
    {"routingnumber", "financial"},
    {"driverlicense", "license"},
    {"driverslicense", "license"},
    {"licensenumber", "license"},
    {"ipaddress", "ip_address"},
    {"streetaddress", "address"},
    {"homeaddress", "address"},
    {"postalcode", "address"},
    {"zipcode", "address"},
    {"phone", "phone"},
    {"mobilenumber", "phone"},
    {"telephone", "phone"},
}};

// Drops separators and every byte outside ASCII letters and digits, so "Zip-Code 2" becomes
// "zipcode2". Plain range tests keep the result independent of the locale.
std::string pii_reduced_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

}  // namespace

// List order settles names that fit several patterns: "email_or_phone" reduces to "emailorphone"
// and gives "email", as that pattern comes before "phone". A name reduced to nothing matches none.
// The returned view points into the constant table, so it outlives column_name.
std::optional<std::string_view> pii_category(std::string_view column_name) {
  const std::string reduced = pii_reduced_name(column_name);
  for (const auto& [pattern, category] : kPiiNamePatterns)
    if (reduced.find(pattern) != std::string::npos) return category;
  return std::nullopt;
}

std::vector<std::string> declared_columns(const Json& node) {
  std::vector<std::string> names;
  const Json* data = find_prop(node, "data");
  const Json* schema = data ? find_prop(*data, "schema") : nullptr;
  if (!schema || !schema->is_array()) return names;
  for (const Json& entry : *schema) {
    // Entries without a text name are skipped, so positions in the result need not match the
    // schema: ["id", {"type": "int"}, {"name": "email"}] gives "id", "email". Duplicates are kept.
    const Json* name = entry.is_string() ? &entry : find_prop(entry, "name");
    if (name && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace sorbel
