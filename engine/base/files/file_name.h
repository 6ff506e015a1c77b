#pragma once
// A name taken from outside (a model's name, a version, the last part of a URI) made into one
// file name that cannot leave the folder it is put in.

#include <string>
#include <string_view>

namespace sorbel {

// Keeps ASCII letters, ASCII digits, "-", "." and "_"; every other character (a Unicode scalar
// value, not a byte; spaces and non-ASCII letters included) becomes one "_". Nothing trimmed;
// empty stays empty. So no "/" survives; "." and ".." do, and a caller that puts the name in a
// folder refuses them.
std::string sanitize_file_name(std::string_view text);

}  // namespace sorbel
