#pragma once
// Which characters make up a word, for whole-word replacement in shown texts and for names
// derived from user text (secret names): the same rule everywhere such a word is cut out.

namespace sorbel {

// A Unicode letter or digit, or "_". U+FFFD (a malformed byte) is not.
bool is_word_char(char32_t c);

}  // namespace sorbel
