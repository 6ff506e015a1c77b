#include "yaml_bridge.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <sstream>

namespace sorbel {
namespace {

// Builds the tree from the parser's events the way yaml-cpp's own node builder builds its
// nodes: the node of an anchor is shared by its aliases, a document without a node is a null.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(YamlTree& tree) : tree_(tree) {}

  // The document's root (a new null node when the document made none).
  std::size_t root() {
    if (root_) return *root_;
    return add(YamlKind::Null, YAML::Mark(), "", "", YAML::NullAnchor);
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    finished(add(YamlKind::Null, mark, "", "", anchor));
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override { finished(anchors_.at(anchor - 1)); }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    finished(add(YamlKind::Scalar, mark, tag, value, anchor));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back(add(YamlKind::Sequence, mark, tag, "", anchor));
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back(add(YamlKind::Map, mark, tag, "", anchor));
  }
  void OnMapEnd() override { close(); }

 private:
  std::size_t add(YamlKind kind, const YAML::Mark& mark, const std::string& tag, const std::string& text,
                  YAML::anchor_t anchor) {
    YamlNode node;
    node.kind = kind;
    node.tag = tag;
    node.text = text;
    node.line = mark.line;
    node.column = mark.column;
    const std::size_t index = tree_.nodes.size();
    tree_.nodes.push_back(std::move(node));
    if (anchor != YAML::NullAnchor) {
      // The parser numbers a document's anchors from 1 in the order they appear.
      if (anchors_.size() < anchor) anchors_.resize(anchor);
      anchors_[anchor - 1] = index;
    }
    return index;
  }

  void finished(std::size_t index) {
    if (open_.empty()) {
      if (!root_) root_ = index;
      return;
    }
    tree_.nodes[open_.back()].children.push_back(index);
  }

  void close() {
    const std::size_t index = open_.back();
    open_.pop_back();
    finished(index);
  }

  YamlTree& tree_;
  std::vector<std::size_t> open_;
  std::vector<std::size_t> anchors_;
  std::optional<std::size_t> root_;
};

bool read(const std::string& text, bool first_only, YamlTree& tree, YamlReadError& error) {
  tree = YamlTree{};
  try {
    std::stringstream input(text);
    YAML::Parser parser(input);
    while (true) {
      TreeBuilder builder(tree);
      if (!parser.HandleNextDocument(builder)) break;
      tree.documents.push_back(builder.root());
      if (first_only) break;
    }
  } catch (const YAML::Exception& e) {
    error.what = e.what();
    error.message = e.msg;
    error.has_mark = !e.mark.is_null();
    error.line = e.mark.line;
    error.column = e.mark.column;
    return false;
  }
  return true;
}

bool holds_unescaped_non_printable(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x7F) return true;
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
      return true;
  }
  return false;
}

// Writes without recursion: a written tree comes from the engine's own values, but a deep one
// must not exhaust the stack.
void emit(YAML::Emitter& out, const YamlTree& tree, std::size_t root) {
  struct Open {
    std::size_t node;
    std::size_t next = 0;
  };
  auto begin = [&](std::size_t index, std::vector<Open>& open) {
    const YamlNode& node = tree.nodes.at(index);
    switch (node.kind) {
      case YamlKind::Null:
        out << YAML::Null;
        return;
      case YamlKind::Scalar:
        if (node.quoted) {
          // The emitter writes DEL, U+FFFE and U+FFFF as themselves, which no YAML reader takes:
          // a text holding one is written with every character past ASCII escaped.
          if (holds_unescaped_non_printable(node.text)) out << YAML::EscapeNonAscii;
          out << YAML::DoubleQuoted;
        }
        out << node.text;
        return;
      case YamlKind::Sequence:
        out << YAML::BeginSeq;
        break;
      case YamlKind::Map:
        out << YAML::BeginMap;
        break;
    }
    open.push_back(Open{index});
  };
  std::vector<Open> open;
  begin(root, open);
  while (!open.empty()) {
    Open& top = open.back();
    const YamlNode& node = tree.nodes.at(top.node);
    if (top.next == node.children.size()) {
      out << (node.kind == YamlKind::Map ? YAML::EndMap : YAML::EndSeq);
      open.pop_back();
      continue;
    }
    const std::size_t child = node.children[top.next];
    if (node.kind == YamlKind::Map) out << (top.next % 2 == 0 ? YAML::Key : YAML::Value);
    ++top.next;
    begin(child, open);  // may grow `open`: `top` is not used past here
  }
}

bool write(const YamlTree& tree, std::size_t root, std::string& out, std::string& error) {
  YAML::Emitter emitter;
  emit(emitter, tree, root);
  if (!emitter.good()) {
    error = emitter.GetLastError();
    return false;
  }
  out = emitter.c_str();
  return true;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_yaml() {
  static const sorbel::YamlBridge table{&sorbel::read, &sorbel::write};
  return &table;
}
