/*
 * Follows a JSON pointer through a document one token at a time, moving a plain pointer from
 * parent to child without copying values. Each token is unescaped first and then read as a key or
 * an index, depending on the container reached.
 */
#include "engine/base/json/pointer.h"

#include <string>

#include <nlohmann/json.hpp>

namespace sorbel {

namespace {

// The token with its escapes resolved; false when it holds a "~" not followed by 0 or 1.
bool unescape_pointer_token(std::string_view token, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    if (i + 1 >= token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return false;
    // One pass from left to right matters: "~01" becomes "~1" and is not resolved again to "/".
    out.push_back(token[i + 1] == '0' ? '~' : '/');
    ++i;
  }
  return true;
}

bool pointer_array_index(std::string_view token, std::size_t& index) {
  // At most 18 digits are accepted, so the sum below cannot overflow 64 bits; "0" passes but "01"
  // does not.
  if (token.empty() || (token.size() > 1 && token[0] == '0') || token.size() > 18) return false;
  index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

}  // namespace

const Json* json_pointer_find(const Json& document, std::string_view pointer) {
  if (pointer.empty()) return &document;
  if (pointer.front() != '/') return nullptr;
  const Json* at = &document;
  std::string token;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = pointer.find('/', start);
    const std::string_view raw = pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                        : slash - start);
    if (!unescape_pointer_token(raw, token)) return nullptr;
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      std::size_t index = 0;
      if (!pointer_array_index(token, index) || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    // Only the last token ends the walk, so "/a/" still looks up the empty key inside "a".
    if (slash == std::string_view::npos) return at;
    start = slash + 1;
  }
}

}  // namespace sorbel
