#include "engine/connectors/documents/html/select.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace sorbel {

namespace {

bool css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool css_ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
std::string css_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

enum class CssAttrOp { Exists, Equals, Includes, DashMatch, Prefix, Suffix, Substring };
enum class CssPseudo { NthChild, NthLastChild, NthOfType, NthLastOfType, OnlyChild, OnlyOfType, Empty, Root, Not };
enum class CssCombinator { Descendant, Child, Adjacent, Sibling };

struct CssAttr {
  std::string name;
  CssAttrOp op = CssAttrOp::Exists;
  std::string value;
  bool ignore_case = false;
};

struct CssCompound;

struct CssPseudoTest {
  CssPseudo kind;
  long a = 0, b = 0;                 // an+b
  std::vector<CssCompound> not_of;   // :not(...)
};

struct CssCompound {
  std::string tag;  // empty: any element
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  std::vector<CssAttr> attrs;
  std::vector<CssPseudoTest> pseudos;
};

struct CssComplex {
  std::vector<CssCompound> compounds;        // left to right
  std::vector<CssCombinator> combinators;    // combinators[i] joins compounds[i] and [i + 1]
};

struct CssSelectorList {
  std::vector<CssComplex> alternatives;
};

namespace {

class CssParser {
 public:
  explicit CssParser(std::string_view text) : s_(text) {}

  std::expected<CssSelectorList, std::string> parse_list() {
    CssSelectorList list;
    while (true) {
      skip_space();
      auto complex = parse_complex();
      if (!complex) return std::unexpected(complex.error());
      list.alternatives.push_back(std::move(*complex));
      skip_space();
      if (at_end()) break;
      if (peek() != ',') return fail("unexpected character");
      ++i_;
    }
    return list;
  }

 private:
  std::unexpected<std::string> fail(std::string_view why) {
    return std::unexpected(std::string(why) + " at position " + std::to_string(i_ + 1));
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  void skip_space() {
    while (!at_end() && css_space(s_[i_])) ++i_;
  }

  std::string ident() {
    std::size_t start = i_;
    while (!at_end() && (css_ident_char(s_[i_]) || (s_[i_] == '\\' && i_ + 1 < s_.size()))) {
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
    std::string out;
    for (std::size_t k = start; k < i_; ++k) {
      if (s_[k] == '\\') ++k;
      out.push_back(s_[k]);
    }
    return out;
  }

  std::expected<CssComplex, std::string> parse_complex() {
    CssComplex complex;
    auto first = parse_compound();
    if (!first) return std::unexpected(first.error());
    complex.compounds.push_back(std::move(*first));
    while (true) {
      const std::size_t before = i_;
      skip_space();
      if (at_end() || peek() == ',' || peek() == ')') {
        return complex;
      }
      CssCombinator comb = CssCombinator::Descendant;
      if (peek() == '>') comb = CssCombinator::Child;
      else if (peek() == '+') comb = CssCombinator::Adjacent;
      else if (peek() == '~') comb = CssCombinator::Sibling;
      else if (i_ == before) return fail("unexpected character");
      if (comb != CssCombinator::Descendant) {
        ++i_;
        skip_space();
      }
      auto next = parse_compound();
      if (!next) return std::unexpected(next.error());
      complex.combinators.push_back(comb);
      complex.compounds.push_back(std::move(*next));
    }
  }

  std::expected<CssCompound, std::string> parse_compound() {
    CssCompound c;
    bool any = false;
    if (peek() == '*') {
      ++i_;
      any = true;
    } else if (!at_end() && css_ident_char(peek())) {
      c.tag = css_lower(ident());
      any = true;
    }
    while (!at_end()) {
      const char ch = peek();
      if (ch == '#' || ch == '.') {
        ++i_;
        std::string name = ident();
        if (name.empty()) return fail("a name must follow '#' or '.'");
        (ch == '#' ? c.ids : c.classes).push_back(std::move(name));
      } else if (ch == '[') {
        auto attr = parse_attr();
        if (!attr) return std::unexpected(attr.error());
        c.attrs.push_back(std::move(*attr));
      } else if (ch == ':') {
        auto pseudo = parse_pseudo();
        if (!pseudo) return std::unexpected(pseudo.error());
        c.pseudos.push_back(std::move(*pseudo));
      } else {
        break;
      }
      any = true;
    }
    if (!any) return fail(at_end() ? "a selector is missing" : "unexpected character");
    return c;
  }

  std::expected<std::string, std::string> attr_value() {
    if (peek() == '"' || peek() == '\'') {
      const char quote = s_[i_++];
      std::string out;
      while (!at_end() && s_[i_] != quote) {
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
        out.push_back(s_[i_++]);
      }
      if (at_end()) return fail("unterminated string");
      ++i_;
      return out;
    }
    std::string out = ident();
    if (out.empty()) return fail("an attribute value is missing");
    return out;
  }

  std::expected<CssAttr, std::string> parse_attr() {
    ++i_;  // [
    skip_space();
    CssAttr attr;
    attr.name = css_lower(ident());
    if (attr.name.empty()) return fail("an attribute name is missing");
    skip_space();
    if (peek() == ']') {
      ++i_;
      return attr;
    }
    const std::string_view ops[] = {"~=", "|=", "^=", "$=", "*=", "="};
    const CssAttrOp kinds[] = {CssAttrOp::Includes, CssAttrOp::DashMatch, CssAttrOp::Prefix,
                               CssAttrOp::Suffix,   CssAttrOp::Substring, CssAttrOp::Equals};
    bool found = false;
    for (std::size_t k = 0; k < 6; ++k) {
      if (s_.substr(i_, ops[k].size()) == ops[k]) {
        attr.op = kinds[k];
        i_ += ops[k].size();
        found = true;
        break;
      }
    }
    if (!found) return fail("unknown attribute operator");
    skip_space();
    auto value = attr_value();
    if (!value) return std::unexpected(value.error());
    attr.value = std::move(*value);
    skip_space();
    if (peek() == 'i' || peek() == 'I') {
      attr.ignore_case = true;
      ++i_;
      skip_space();
    } else if (peek() == 's' || peek() == 'S') {
      ++i_;
      skip_space();
    }
    if (peek() != ']') return fail("']' expected");
    ++i_;
    return attr;
  }

  // an+b, odd, even, or a number.
  std::expected<std::pair<long, long>, std::string> parse_nth(std::string_view arg) {
    std::string t;
    for (char ch : arg)
      if (!css_space(ch)) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (t == "odd") return std::pair<long, long>{2, 1};
    if (t == "even") return std::pair<long, long>{2, 0};
    auto number = [](std::string_view text) -> std::optional<long> {
      if (text.empty()) return std::nullopt;
      std::size_t k = 0;
      bool neg = false;
      if (text[0] == '+' || text[0] == '-') neg = text[0] == '-', k = 1;
      if (k >= text.size() || text.size() - k > 9) return std::nullopt;
      long v = 0;
      for (; k < text.size(); ++k) {
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return std::nullopt;
        v = v * 10 + (text[k] - '0');
      }
      return neg ? -v : v;
    };
    const std::size_t n = t.find('n');
    if (n == std::string::npos) {
      auto b = number(t);
      if (!b) return fail("invalid an+b");
      return std::pair<long, long>{0, *b};
    }
    std::string a_text = t.substr(0, n);
    long a = 1;
    if (a_text == "-") a = -1;
    else if (!a_text.empty() && a_text != "+") {
      auto parsed = number(a_text);
      if (!parsed) return fail("invalid an+b");
      a = *parsed;
    }
    long b = 0;
    if (n + 1 < t.size()) {
      auto parsed = number(t.substr(n + 1));
      if (!parsed || (t[n + 1] != '+' && t[n + 1] != '-')) return fail("invalid an+b");
      b = *parsed;
    }
    return std::pair<long, long>{a, b};
  }

  std::expected<CssPseudoTest, std::string> parse_pseudo() {
    ++i_;  // :
    if (peek() == ':') return fail("pseudo-elements are not supported");
    const std::string name = css_lower(ident());
    CssPseudoTest test{CssPseudo::Empty};
    const std::pair<const char*, CssPseudo> nth[] = {{"nth-child", CssPseudo::NthChild},
                                                     {"nth-last-child", CssPseudo::NthLastChild},
                                                     {"nth-of-type", CssPseudo::NthOfType},
                                                     {"nth-last-of-type", CssPseudo::NthLastOfType}};
    for (const auto& [word, kind] : nth) {
      if (name != word) continue;
      if (peek() != '(') return fail("'(' expected");
      const std::size_t close = s_.find(')', i_);
      if (close == std::string_view::npos) return fail("')' expected");
      auto ab = parse_nth(s_.substr(i_ + 1, close - i_ - 1));
      if (!ab) return std::unexpected(ab.error());
      i_ = close + 1;
      test.kind = kind;
      test.a = ab->first;
      test.b = ab->second;
      return test;
    }
    if (name == "not") {
      if (peek() != '(') return fail("'(' expected");
      ++i_;
      test.kind = CssPseudo::Not;
      while (true) {
        skip_space();
        auto inner = parse_compound();
        if (!inner) return std::unexpected(inner.error());
        test.not_of.push_back(std::move(*inner));
        skip_space();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        if (peek() != ')') return fail("')' expected");
        ++i_;
        return test;
      }
    }
    const std::pair<const char*, CssPseudoTest> simple[] = {
        {"first-child", {CssPseudo::NthChild, 0, 1, {}}},    {"last-child", {CssPseudo::NthLastChild, 0, 1, {}}},
        {"first-of-type", {CssPseudo::NthOfType, 0, 1, {}}}, {"last-of-type", {CssPseudo::NthLastOfType, 0, 1, {}}},
        {"only-child", {CssPseudo::OnlyChild, 0, 0, {}}},    {"only-of-type", {CssPseudo::OnlyOfType, 0, 0, {}}},
        {"empty", {CssPseudo::Empty, 0, 0, {}}},             {"root", {CssPseudo::Root, 0, 0, {}}}};
    for (const auto& [word, value] : simple)
      if (name == word) return value;
    return fail("unsupported pseudo-class :" + name);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool nth_matches(long a, long b, long position) {
  if (a == 0) return position == b;
  const long diff = position - b;
  return diff % a == 0 && diff / a >= 0;
}

// Position (from 1) among the element siblings, counted from the front or the back, of all
// elements or only those of the same type.
long sibling_position(const std::vector<HtmlNode>& tree, int node, bool from_end, bool same_type) {
  const HtmlNode& self = tree[node];
  if (self.parent < 0) return 1;
  const std::vector<int>& siblings = tree[self.parent].children;
  long position = 0;
  auto count = [&](int sibling) {
    if (!tree[sibling].element) return false;
    if (same_type && tree[sibling].tag != self.tag) return false;
    ++position;
    return sibling == node;
  };
  if (from_end) {
    for (auto it = siblings.rbegin(); it != siblings.rend(); ++it)
      if (count(*it)) break;
  } else {
    for (int sibling : siblings)
      if (count(sibling)) break;
  }
  return position;
}

bool has_word(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && css_space(list[i])) ++i;
    std::size_t end = i;
    while (end < list.size() && !css_space(list[end])) ++end;
    if (end > i && list.substr(i, end - i) == word) return true;
    i = end;
  }
  return false;
}

bool attr_matches(const CssAttr& attr, const HtmlNode& node) {
  const std::string* found = html_attribute(node, attr.name);
  if (found == nullptr) return false;
  std::string value = *found;
  std::string wanted = attr.value;
  if (attr.ignore_case) value = css_lower(value), wanted = css_lower(wanted);
  switch (attr.op) {
    case CssAttrOp::Exists:
      return true;
    case CssAttrOp::Equals:
      return value == wanted;
    case CssAttrOp::Includes:
      return !wanted.empty() && has_word(value, wanted);
    case CssAttrOp::DashMatch:
      return value == wanted || value.starts_with(wanted + "-");
    case CssAttrOp::Prefix:
      return !wanted.empty() && value.starts_with(wanted);
    case CssAttrOp::Suffix:
      return !wanted.empty() && value.ends_with(wanted);
    case CssAttrOp::Substring:
      return !wanted.empty() && value.find(wanted) != std::string::npos;
  }
  return false;
}

bool compound_matches(const CssCompound& c, const std::vector<HtmlNode>& tree, int node) {
  const HtmlNode& n = tree[node];
  if (!n.element) return false;
  if (!c.tag.empty() && c.tag != n.tag) return false;
  for (const std::string& id : c.ids) {
    const std::string* v = html_attribute(n, "id");
    if (v == nullptr || *v != id) return false;
  }
  for (const std::string& cls : c.classes) {
    const std::string* v = html_attribute(n, "class");
    if (v == nullptr || !has_word(*v, cls)) return false;
  }
  for (const CssAttr& attr : c.attrs)
    if (!attr_matches(attr, n)) return false;
  for (const CssPseudoTest& p : c.pseudos) {
    switch (p.kind) {
      case CssPseudo::NthChild:
        if (!nth_matches(p.a, p.b, sibling_position(tree, node, false, false))) return false;
        break;
      case CssPseudo::NthLastChild:
        if (!nth_matches(p.a, p.b, sibling_position(tree, node, true, false))) return false;
        break;
      case CssPseudo::NthOfType:
        if (!nth_matches(p.a, p.b, sibling_position(tree, node, false, true))) return false;
        break;
      case CssPseudo::NthLastOfType:
        if (!nth_matches(p.a, p.b, sibling_position(tree, node, true, true))) return false;
        break;
      case CssPseudo::OnlyChild:
        if (sibling_position(tree, node, false, false) != 1 || sibling_position(tree, node, true, false) != 1)
          return false;
        break;
      case CssPseudo::OnlyOfType:
        if (sibling_position(tree, node, false, true) != 1 || sibling_position(tree, node, true, true) != 1)
          return false;
        break;
      case CssPseudo::Empty:
        for (int child : n.children)
          if (tree[child].element || !tree[child].text.empty()) return false;
        break;
      case CssPseudo::Root:
        if (n.parent != 0) return false;
        break;
      case CssPseudo::Not:
        for (const CssCompound& inner : p.not_of)
          if (compound_matches(inner, tree, node)) return false;
        break;
    }
  }
  return true;
}

int previous_element_sibling(const std::vector<HtmlNode>& tree, int node) {
  const int parent = tree[node].parent;
  if (parent < 0) return -1;
  int previous = -1;
  for (int sibling : tree[parent].children) {
    if (sibling == node) return previous;
    if (tree[sibling].element) previous = sibling;
  }
  return -1;
}

// Whether compounds[0..=index] match with compounds[index] on `node`, right to left.
bool complex_matches(const CssComplex& c, std::size_t index, const std::vector<HtmlNode>& tree, int node) {
  if (!compound_matches(c.compounds[index], tree, node)) return false;
  if (index == 0) return true;
  switch (c.combinators[index - 1]) {
    case CssCombinator::Child: {
      const int parent = tree[node].parent;
      return parent > 0 && complex_matches(c, index - 1, tree, parent);
    }
    case CssCombinator::Descendant:
      for (int up = tree[node].parent; up > 0; up = tree[up].parent)
        if (complex_matches(c, index - 1, tree, up)) return true;
      return false;
    case CssCombinator::Adjacent: {
      const int previous = previous_element_sibling(tree, node);
      return previous >= 0 && complex_matches(c, index - 1, tree, previous);
    }
    case CssCombinator::Sibling:
      for (int previous = previous_element_sibling(tree, node); previous >= 0;
           previous = previous_element_sibling(tree, previous))
        if (complex_matches(c, index - 1, tree, previous)) return true;
      return false;
  }
  return false;
}

}  // namespace

CssSelector::CssSelector() = default;
CssSelector::~CssSelector() = default;
CssSelector::CssSelector(CssSelector&&) noexcept = default;
CssSelector& CssSelector::operator=(CssSelector&&) noexcept = default;

std::expected<CssSelector, std::string> compile_css_selector(std::string_view text) {
  auto list = CssParser(text).parse_list();
  if (!list) return std::unexpected(list.error());
  CssSelector selector;
  selector.list_ = std::make_unique<CssSelectorList>(std::move(*list));
  selector.text_ = std::string(text);
  return selector;
}

bool css_matches(const CssSelector& selector, const std::vector<HtmlNode>& tree, int node) {
  for (const CssComplex& c : selector.list().alternatives)
    if (complex_matches(c, c.compounds.size() - 1, tree, node)) return true;
  return false;
}

std::vector<int> css_select(const CssSelector& selector, const std::vector<HtmlNode>& tree, int scope) {
  std::vector<int> found;
  std::vector<int> pending(tree[scope].children.rbegin(), tree[scope].children.rend());
  while (!pending.empty()) {
    const int node = pending.back();
    pending.pop_back();
    if (!tree[node].element) continue;
    if (css_matches(selector, tree, node)) found.push_back(node);
    pending.insert(pending.end(), tree[node].children.rbegin(), tree[node].children.rend());
  }
  return found;
}

std::string html_text_content(const std::vector<HtmlNode>& tree, int node) {
  std::string out;
  std::vector<int> pending{node};
  while (!pending.empty()) {
    const int at = pending.back();
    pending.pop_back();
    if (!tree[at].element && at != 0) out += tree[at].text;
    pending.insert(pending.end(), tree[at].children.rbegin(), tree[at].children.rend());
  }
  return out;
}

const std::string* html_attribute(const HtmlNode& node, std::string_view name) {
  for (const auto& [key, value] : node.attributes)
    if (key == name) return &value;
  return nullptr;
}

std::string normalize_html_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (css_space(text[i]) || text[i] == '\v')) ++i;
    std::size_t end = i;
    while (end < text.size() && !(css_space(text[end]) || text[end] == '\v')) ++end;
    if (end > i) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

}  // namespace sorbel
