#pragma once
// Object key patterns as DuckDB's object-store file systems read them, so that the objects the
// engine fetches for a pattern are exactly those DuckDB would read: a key has a pattern when it
// holds "*", "?", "[" or "\"; "/" separates segments; a segment "**" stands for any number of
// segments (at the end, for at least one); every other segment is matched as DuckDB's glob
// matches a name: "*" any run of characters, "?" one character, "[...]" one of a set ("!" or
// "^" first negates, "a-z" a range), "\" makes the next character plain.

#include <string_view>

namespace sorbel {

bool object_key_has_glob(std::string_view key);

// The part of the pattern before its first glob character: the prefix a listing asks for.
std::string_view object_glob_prefix(std::string_view pattern);

// Whether `key` matches `pattern` segment by segment.
bool object_glob_match(std::string_view pattern, std::string_view key);

}  // namespace sorbel
