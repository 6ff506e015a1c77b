#pragma once
// The YAML bridge: yaml-cpp reading a text into a plain tree of nodes and writing such a tree
// back, loaded by the first YAML stage, dbt step or policy file that needs it. Plain standard
// types only; no yaml-cpp or engine type.

#include <cstddef>
#include <string>
#include <vector>

namespace sorbel {

enum class YamlKind : int { Null, Scalar, Sequence, Map };

// One node of a YamlTree. A node is referred to by its index in YamlTree::nodes; an alias
// refers to the node of its anchor, so a node may be a child of several nodes (and of itself,
// "&a [*a]"): walks of a read tree bound their depth.
struct YamlNode {
  YamlKind kind = YamlKind::Null;
  // A scalar's text, escapes resolved.
  std::string text;
  // The tag as the parser gives it: "?" for a plain scalar (and an untagged collection), "!"
  // for a quoted one, otherwise the resolved tag ("tag:yaml.org,2002:str" for "!!str").
  std::string tag;
  // Written in double quotes (the writer's choice; a read tree says it through `tag`).
  bool quoted = false;
  // Where the node starts, counted from 0 (the position of the anchor, for an alias).
  int line = 0;
  int column = 0;
  // A sequence's items; a mapping's keys and values in turn (key, value, key, value...), in
  // document order, equal keys kept.
  std::vector<std::size_t> children;
};

struct YamlTree {
  std::vector<YamlNode> nodes;
  // The root of each document read, in order.
  std::vector<std::size_t> documents;
};

struct YamlReadError {
  // The reader's whole message: "yaml-cpp: error at line L, column C: <message>".
  std::string what;
  // The message alone, and where it points (from 0), when it points somewhere.
  std::string message;
  bool has_mark = false;
  int line = 0;
  int column = 0;
};

struct YamlBridge {
  // Reads `text` into `tree` (which it clears): every document, or only the first when
  // `first_only` (the rest of the text is then not read). False, with `error` set, when the text
  // is not YAML. An exception that is not the reader's (std::bad_alloc) passes through.
  bool (*read)(const std::string& text, bool first_only, YamlTree& tree, YamlReadError& error);
  // The node `root` of `tree` (a tree without cycles, as the engine builds one) as YAML in block
  // style (no final line break): Null as "~", scalars plain where the writer finds that safe and
  // double-quoted where `quoted` is set or it must. False, with `error` set to the writer's
  // message, when it refuses.
  bool (*write)(const YamlTree& tree, std::size_t root, std::string& out, std::string& error);
};

}  // namespace sorbel
