#pragma once
// XML entity and character references met in document text.

#include <string>
#include <string_view>

namespace sorbel {

// The text a reference stands for, given its name (the text between "&" and ";"): "#233" and
// "#xE9" (lower-case x only) give the character, the five predefined names (lt, gt, amp, apos,
// quot; case-sensitive) their character. Anything else, a code point of 0, a surrogate, one
// above 10FFFF or digits with a sign included, is given back as written: "&", the name, ";".
std::string resolve_xml_entity(std::string_view name);

}  // namespace sorbel
