#pragma once
// CSS selectors over a parsed page (the records of the HTML bridge). Supported: type and
// universal selectors, #id, .class, attribute selectors ([a], [a=v], [a~=v], [a|=v], [a^=v],
// [a$=v], [a*=v], with an optional " i" for case-insensitive values), the combinators
// descendant, ">", "+" and "~", selector lists joined by ",", and the pseudo-classes
// :first-child, :last-child, :only-child, :first-of-type, :last-of-type, :only-of-type,
// :nth-child(), :nth-last-child(), :nth-of-type(), :nth-last-of-type() (an+b, odd, even),
// :not(), :empty and :root. Anything else does not compile.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connectors/documents/html/html_bridge/html_bridge.h"

namespace sorbel {

struct CssSelectorList;

class CssSelector {
 public:
  CssSelector();
  ~CssSelector();
  CssSelector(CssSelector&&) noexcept;
  CssSelector& operator=(CssSelector&&) noexcept;
  const CssSelectorList& list() const { return *list_; }
  const std::string& text() const { return text_; }

 private:
  friend std::expected<CssSelector, std::string> compile_css_selector(std::string_view text);
  std::unique_ptr<CssSelectorList> list_;
  std::string text_;
};

// The compiled selector, or why it does not parse.
std::expected<CssSelector, std::string> compile_css_selector(std::string_view text);

// Whether element `node` of `tree` matches (its ancestors and siblings anywhere in the tree).
bool css_matches(const CssSelector& selector, const std::vector<HtmlNode>& tree, int node);

// The elements strictly inside `scope` (node 0 for the whole page) that match, in document
// order.
std::vector<int> css_select(const CssSelector& selector, const std::vector<HtmlNode>& tree, int scope);

// The concatenated text of every text node inside `node`, in document order.
std::string html_text_content(const std::vector<HtmlNode>& tree, int node);

// The value of attribute `name` (lower case) of an element; null when it has none.
const std::string* html_attribute(const HtmlNode& node, std::string_view name);

// Split at white space and joined with single spaces.
std::string normalize_html_text(std::string_view text);

}  // namespace sorbel
