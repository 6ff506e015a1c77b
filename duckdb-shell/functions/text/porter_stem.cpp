#include "duckdb-shell/functions/text/porter_stem.h"

#include "duckdb-shell/functions/text_rows.h"

namespace sorbel {

namespace porter_detail {

// The word being stemmed: letters b[0..k] are the current word, j marks the end of a stem
// found by ends().
struct Stemmer {
  std::string b;
  int k = 0;
  int j = 0;

  bool cons(int i) const {
    switch (b[static_cast<std::size_t>(i)]) {
      case 'a': case 'e': case 'i': case 'o': case 'u': return false;
      case 'y': return i == 0 ? true : !cons(i - 1);
      default: return true;
    }
  }
  // The number of consonant sequences between 0 and j: [C](VC)^m[V] gives m.
  int m() const {
    int n = 0, i = 0;
    for (;;) {
      if (i > j) return n;
      if (!cons(i)) break;
      ++i;
    }
    ++i;
    for (;;) {
      for (;;) {
        if (i > j) return n;
        if (cons(i)) break;
        ++i;
      }
      ++i;
      ++n;
      for (;;) {
        if (i > j) return n;
        if (!cons(i)) break;
        ++i;
      }
      ++i;
    }
  }
  bool vowel_in_stem() const {
    for (int i = 0; i <= j; ++i)
      if (!cons(i)) return true;
    return false;
  }
  bool double_cons(int at) const {
    return at >= 1 && b[static_cast<std::size_t>(at)] == b[static_cast<std::size_t>(at - 1)] && cons(at);
  }
  // consonant-vowel-consonant ending at i, the last not w, x or y.
  bool cvc(int i) const {
    if (i < 2 || !cons(i) || cons(i - 1) || !cons(i - 2)) return false;
    const char ch = b[static_cast<std::size_t>(i)];
    return ch != 'w' && ch != 'x' && ch != 'y';
  }
  bool ends(std::string_view s) {
    const int len = static_cast<int>(s.size());
    if (len > k + 1) return false;
    if (std::string_view(b).substr(static_cast<std::size_t>(k - len + 1), s.size()) != s) return false;
    j = k - len;
    return true;
  }
  void set_to(std::string_view s) {
    b.replace(static_cast<std::size_t>(j + 1), static_cast<std::size_t>(k - j), s);
    k = j + static_cast<int>(s.size());
    b.resize(static_cast<std::size_t>(k + 1));
  }
  void r(std::string_view s) {
    if (m() > 0) set_to(s);
  }

  void step1ab() {
    if (b[static_cast<std::size_t>(k)] == 's') {
      if (ends("sses")) k -= 2;
      else if (ends("ies")) set_to("i");
      else if (b[static_cast<std::size_t>(k - 1)] != 's') --k;
      b.resize(static_cast<std::size_t>(k + 1));
    }
    if (ends("eed")) {
      if (m() > 0) {
        --k;
        b.resize(static_cast<std::size_t>(k + 1));
      }
    } else if ((ends("ed") || ends("ing")) && vowel_in_stem()) {
      k = j;
      b.resize(static_cast<std::size_t>(k + 1));
      if (ends("at")) set_to("ate");
      else if (ends("bl")) set_to("ble");
      else if (ends("iz")) set_to("ize");
      else if (double_cons(k)) {
        const char ch = b[static_cast<std::size_t>(k)];
        if (ch != 'l' && ch != 's' && ch != 'z') {
          --k;
          b.resize(static_cast<std::size_t>(k + 1));
        }
      } else {
        j = k;
        if (m() == 1 && cvc(k)) set_to_end("e");
      }
    }
  }
  void set_to_end(std::string_view s) {
    b += s;
    k += static_cast<int>(s.size());
  }
  void step1c() {
    if (ends("y") && vowel_in_stem()) b[static_cast<std::size_t>(k)] = 'i';
  }
  void step2() {
    if (k < 1) return;
    switch (b[static_cast<std::size_t>(k - 1)]) {
      case 'a':
        if (ends("ational")) { r("ate"); break; }
        if (ends("tional")) { r("tion"); break; }
        break;
      case 'c':
        if (ends("enci")) { r("ence"); break; }
        if (ends("anci")) { r("ance"); break; }
        break;
      case 'e':
        if (ends("izer")) { r("ize"); break; }
        break;
      case 'l':
        if (ends("abli")) { r("able"); break; }
        if (ends("alli")) { r("al"); break; }
        if (ends("entli")) { r("ent"); break; }
        if (ends("eli")) { r("e"); break; }
        if (ends("ousli")) { r("ous"); break; }
        break;
      case 'o':
        if (ends("ization")) { r("ize"); break; }
        if (ends("ation")) { r("ate"); break; }
        if (ends("ator")) { r("ate"); break; }
        break;
      case 's':
        if (ends("alism")) { r("al"); break; }
        if (ends("iveness")) { r("ive"); break; }
        if (ends("fulness")) { r("ful"); break; }
        if (ends("ousness")) { r("ous"); break; }
        break;
      case 't':
        if (ends("aliti")) { r("al"); break; }
        if (ends("iviti")) { r("ive"); break; }
        if (ends("biliti")) { r("ble"); break; }
        break;
      default: break;
    }
  }
  void step3() {
    switch (b[static_cast<std::size_t>(k)]) {
      case 'e':
        if (ends("icate")) { r("ic"); break; }
        if (ends("ative")) { r(""); break; }
        if (ends("alize")) { r("al"); break; }
        break;
      case 'i':
        if (ends("iciti")) { r("ic"); break; }
        break;
      case 'l':
        if (ends("ical")) { r("ic"); break; }
        if (ends("ful")) { r(""); break; }
        break;
      case 's':
        if (ends("ness")) { r(""); break; }
        break;
      default: break;
    }
  }
  void step4() {
    if (k < 1) return;
    bool found = false;
    switch (b[static_cast<std::size_t>(k - 1)]) {
      case 'a': found = ends("al"); break;
      case 'c': found = ends("ance") || ends("ence"); break;
      case 'e': found = ends("er"); break;
      case 'i': found = ends("ic"); break;
      case 'l': found = ends("able") || ends("ible"); break;
      case 'n': found = ends("ant") || ends("ement") || ends("ment") || ends("ent"); break;
      case 'o':
        if (ends("ion") && j >= 0 && (b[static_cast<std::size_t>(j)] == 's' || b[static_cast<std::size_t>(j)] == 't')) found = true;
        else found = ends("ou");
        break;
      case 's': found = ends("ism"); break;
      case 't': found = ends("ate") || ends("iti"); break;
      case 'u': found = ends("ous"); break;
      case 'v': found = ends("ive"); break;
      case 'z': found = ends("ize"); break;
      default: break;
    }
    if (found && m() > 1) {
      k = j;
      b.resize(static_cast<std::size_t>(k + 1));
    }
  }
  void step5() {
    j = k;
    if (b[static_cast<std::size_t>(k)] == 'e') {
      const int a = m();
      if (a > 1 || (a == 1 && !cvc(k - 1))) {
        --k;
        b.resize(static_cast<std::size_t>(k + 1));
      }
    }
    j = k;
    if (b[static_cast<std::size_t>(k)] == 'l' && double_cons(k) && m() > 1) {
      --k;
      b.resize(static_cast<std::size_t>(k + 1));
    }
  }
};

void stem_rows(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  for_each_text_row(input, output, [&](idx_t i, std::string_view word) {
    const std::string stem = porter_stem(word);
    duckdb_vector_assign_string_element_len(output, i, stem.data(), stem.size());
    return true;
  });
}

}  // namespace porter_detail

using namespace porter_detail;

std::string porter_stem(std::string_view word) {
  if (word.size() <= 2 || word.size() > 256) return std::string(word);
  for (char c : word)
    if (c < 'a' || c > 'z') return std::string(word);
  Stemmer s;
  s.b = std::string(word);
  s.k = static_cast<int>(word.size()) - 1;
  s.step1ab();
  if (s.k > 0) {
    s.step1c();
    s.step2();
    s.step3();
    s.step4();
    s.step5();
  }
  return s.b.substr(0, static_cast<std::size_t>(s.k + 1));
}

bool register_stem_function(duckdb_connection connection) {
  duckdb_scalar_function f = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(f, "sorbel_stem_porter");
  duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_scalar_function_add_parameter(f, text);
  duckdb_scalar_function_set_return_type(f, text);
  duckdb_destroy_logical_type(&text);
  duckdb_scalar_function_set_function(f, stem_rows);
  const bool ok = duckdb_register_scalar_function(connection, f) == DuckDBSuccess;
  duckdb_destroy_scalar_function(&f);
  return ok;
}

}  // namespace sorbel
