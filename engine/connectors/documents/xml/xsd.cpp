#include "engine/connectors/documents/xml/xsd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "engine/base/bridge_module.h"
#include "engine/base/files/workspace_containment.h"
#include "engine/base/text.h"
#include "engine/connectors/documents/xml/xml_schema_bridge/xml_schema_bridge.h"
#include "engine/context/http/agent.h"
#include "engine/connectors/documents/xml/xsd_store.h"

namespace sorbel {

namespace {

bool is_http(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

std::string join_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (const std::string& c : chain) {
    if (!out.empty()) out += " -> ";
    out += c;
  }
  return out;
}

const std::string* attr(const XmlSchemaTag& tag, std::string_view name) {
  for (const auto& [k, v] : tag.attributes)
    if (k == name) return &v;
  return nullptr;
}

std::optional<std::string> attr_opt(const XmlSchemaTag& tag, std::string_view name) {
  if (const std::string* v = attr(tag, name)) return *v;
  return std::nullopt;
}

struct DocumentTables {
  std::vector<std::string> references;
  std::map<std::string, std::optional<std::string>> elements;
  std::map<std::string, XsdComplexType> complexTypes;
  std::map<std::string, std::optional<std::string>> simpleTypes;
};

bool is_repeated(const XmlSchemaTag& tag) {
  const std::string max = attr_opt(tag, "maxOccurs").value_or("1");
  if (max == "unbounded") return true;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(max.data(), max.data() + max.size(), n);
  return ec == std::errc() && end == max.data() + max.size() && n >= 2;
}

std::expected<DocumentTables, std::string> parse_schema_document(const std::string& text) {
  auto bridge = bridge_table<XmlSchemaBridge>("xml_schema");
  if (!bridge) return std::unexpected(fmt::format("xsd: cannot parse: {}", bridge.error().message()));
  std::vector<XmlSchemaTag> tags;
  std::string error;
  if (!(*bridge)->parse(text, tags, error)) return std::unexpected(fmt::format("xsd: cannot parse: {}", error));

  DocumentTables t;
  struct OpenType {
    std::string name;
    std::size_t depth;
    XsdComplexType type;
  };
  std::optional<OpenType> current;
  std::optional<std::string> current_simple;
  std::size_t depth = 0;
  for (const XmlSchemaTag& tag : tags) {
    const std::string& local = tag.local_name;
    if (tag.kind == XmlSchemaTag::End) {
      if (depth > 0) --depth;
      if ((local == "complexType" || local == "element") && current && depth < current->depth) {
        t.complexTypes[current->name] = std::move(current->type);
        current.reset();
      }
      continue;
    }
    const bool start = tag.kind == XmlSchemaTag::Start;
    if (local == "import" || local == "include" || local == "redefine") {
      const std::string location(trim_view(attr_opt(tag, "schemaLocation").value_or("")));
      if (location.empty()) {
        const std::string ns = attr_opt(tag, "namespace").value_or("(unnamed)");
        return std::unexpected(fmt::format(
            "xsd: this schema imports the namespace {} without a schemaLocation, so there is nothing to resolve. "
            "Deriving from it would produce a partial column list. Point at a schema set that says where each "
            "import lives, or declare the columns by hand.",
            ns));
      }
      t.references.push_back(location);
    } else if (local == "element" && !current) {
      if (const std::string* name = attr(tag, "name")) {
        std::optional<std::string> type = attr_opt(tag, "type");
        t.elements[*name] = type;
        if (start) {
          const std::string inline_name = "#inline:" + *name;
          current = OpenType{inline_name, depth + 1, {}};
          if (!type) t.elements[*name] = inline_name;
        }
      }
    } else if (local == "element") {
      XsdField field;
      if (const std::string* name = attr(tag, "name")) {
        field.name = *name;
        field.typeName = attr_opt(tag, "type");
      } else if (const std::string* ref = attr(tag, "ref")) {
        field.name = std::string(xsd_local_name(*ref));
      } else {
        field.name.clear();
      }
      if (attr(tag, "name") != nullptr || attr(tag, "ref") != nullptr) {
        field.repeated = is_repeated(tag);
        field.optional = attr_opt(tag, "minOccurs") == std::optional<std::string>("0");
        current->type.fields.push_back(std::move(field));
      }
    } else if (local == "complexType" && attr(tag, "name") != nullptr) {
      const std::string name = *attr(tag, "name");
      if (start) {
        current = OpenType{name, depth + 1, {}};
      } else {
        t.complexTypes[name] = XsdComplexType{};
      }
    } else if (local == "simpleType" && attr(tag, "name") != nullptr) {
      t.simpleTypes[*attr(tag, "name")] = std::nullopt;
      current_simple = *attr(tag, "name");
    } else if (local == "restriction" || local == "extension") {
      if (current_simple) {
        if (const std::string* base = attr(tag, "base")) t.simpleTypes[*current_simple] = *base;
      }
      current_simple.reset();
    } else if (local == "attribute" && current && attr(tag, "name") != nullptr) {
      current->type.attributes.push_back(
          XsdAttribute{*attr(tag, "name"), attr_opt(tag, "type"), attr_opt(tag, "use") != std::optional<std::string>("required")});
    }
    if (start) ++depth;
  }
  if (current) t.complexTypes[current->name] = std::move(current->type);
  return t;
}

template <class Map>
std::expected<void, std::string> merge_table(Map& into, Map&& from, std::string_view kind, const std::string& chain) {
  for (auto& [name, def] : from) {
    auto it = into.find(name);
    if (it == into.end()) {
      into.emplace(name, std::move(def));
    } else if (!(it->second == def)) {
      return std::unexpected(fmt::format(
          "xsd: two schemas in this set declare a different {} called {}. This module looks types up by local name, "
          "so it cannot tell them apart, and picking one would change column types with nothing to show for it. "
          "Reached by: {}",
          kind, xsd_quoted(name), chain));
    }
  }
  return {};
}

// Reads at most `cap` + 1 bytes of a local file as text.
std::expected<std::string, std::string> read_capped(const std::string& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::system_category().message(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > cap) break;
  }
  ::close(fd);
  return out;
}

std::expected<std::string, std::string> fetch_remote(const std::string& url, std::size_t cap) {
  HttpRequest request;
  request.url = url;
  std::string body;
  bool too_long = false;
  request.body_sink = [&](std::string_view piece) {
    body.append(piece);
    if (body.size() > cap) {
      too_long = true;
      return false;
    }
    return true;
  };
  auto answer = http_agent().send(request);
  if (too_long) return body;  // the caller's size check reports it
  if (!answer) return std::unexpected(fmt::format("fetch {}: {}", url, answer.error().message));
  if (answer->status < 200 || answer->status >= 300)
    return std::unexpected(fmt::format("fetch {}: HTTP status {}", url, answer->status));
  return body;
}

struct Work {
  std::string location;
  std::string text;
  std::vector<std::string> chain;
};

}  // namespace

std::string_view xsd_local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string xsd_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string normalize_schema_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(from, slash - from);
    from = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." && !segments.empty() && segments.back() != "..") {
      segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

namespace {

std::string remove_dot_segments(std::string_view path) {
  const std::size_t cut = path.find_first_of("?#");
  const std::string_view tail = cut == std::string_view::npos ? std::string_view() : path.substr(cut);
  const std::string_view body = path.substr(0, cut == std::string_view::npos ? path.size() : cut);
  std::vector<std::string_view> segments;
  std::size_t from = 0;
  while (from <= body.size()) {
    std::size_t slash = body.find('/', from);
    if (slash == std::string_view::npos) slash = body.size();
    std::string_view seg = body.substr(from, slash - from);
    from = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  if (body.ends_with('/') && !segments.empty()) out += '/';
  out += tail;
  return out;
}

bool starts_with_scheme(std::string_view r) {
  if (r.empty() || !std::isalpha(static_cast<unsigned char>(r[0]))) return false;
  for (std::size_t i = 1; i < r.size(); ++i) {
    const char c = r[i];
    if (c == ':') return true;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> join_schema_url(std::string_view base, std::string_view reference) {
  const std::string_view r = trim_view(reference);
  if (r.empty()) return std::nullopt;
  if (starts_with_scheme(r)) return std::string(r);
  const std::size_t sep = base.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = base.substr(0, sep);
  const std::string_view rest = base.substr(sep + 3);
  if (r.starts_with("//")) return fmt::format("{}://{}", scheme, r.substr(2));
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  const std::string origin = fmt::format("{}://{}", scheme, authority);
  if (r.starts_with('#')) return fmt::format("{}{}#{}", origin, path, r.substr(1));
  if (r.starts_with('?')) return fmt::format("{}{}{}", origin, path, r);
  if (r.starts_with('/')) return origin + remove_dot_segments(r);
  const std::size_t last = path.rfind('/');
  const std::string dir = last == std::string_view::npos ? std::string("/") : std::string(path.substr(0, last + 1));
  return origin + remove_dot_segments(dir + std::string(r));
}

void record_xsd_contract(const std::filesystem::path& workspace, std::string_view location, std::string_view fingerprint) {
  (void)update_xsd_contract(workspace, location, fingerprint);
}

std::expected<XsdColumns, std::string> load_xsd_schema_set(std::string_view root_text, std::string_view row_path,
                                                           std::string_view root_location, XsdLoadContext& context) {
  XsdSchemaSet set;
  XsdColumns result;
  std::vector<std::string> taken{std::string(root_location)};
  std::size_t total = root_text.size();
  if (total > kXsdMaxTotalBytes)
    return std::unexpected(fmt::format("xsd: this schema set is larger than {} MiB in total. Reached by: {}",
                                       kXsdMaxTotalBytes >> 20, root_location.empty() ? "(the schema)" : root_location));
  std::vector<Work> stack;
  stack.push_back(Work{std::string(root_location), std::string(root_text),
                       {root_location.empty() ? std::string("(the schema)") : std::string(root_location)}});
  while (!stack.empty()) {
    Work doc = std::move(stack.back());
    stack.pop_back();
    const std::string chain = join_chain(doc.chain);
    if (doc.chain.size() > kXsdMaxChain)
      return std::unexpected(fmt::format(
          "xsd: imports nest more than {} deep, which is past anything a real schema set needs. Reached by: {}",
          kXsdMaxChain, chain));
    auto tables = parse_schema_document(doc.text);
    if (!tables) return std::unexpected(fmt::format("{}\n  reached by: {}", tables.error(), chain));
    if (auto m = merge_table(set.complexTypes, std::move(tables->complexTypes), "complex type", chain); !m)
      return std::unexpected(m.error());
    if (auto m = merge_table(set.simpleTypes, std::move(tables->simpleTypes), "simple type", chain); !m)
      return std::unexpected(m.error());
    if (auto m = merge_table(set.elements, std::move(tables->elements), "element", chain); !m)
      return std::unexpected(m.error());

    for (const std::string& reference : tables->references) {
      std::string r(trim_view(reference));
      for (char& c : r)
        if (c == '\\') c = '/';
      std::optional<std::string> location;
      if (!r.empty()) {
        if (is_http(r)) {
          location = r;
        } else if (is_http(doc.location)) {
          location = join_schema_url(doc.location, r);
        } else {
          const std::size_t last = doc.location.rfind('/');
          const std::string joined = (last == std::string::npos || last == 0 || doc.location.empty())
                                         ? r
                                         : doc.location.substr(0, last) + "/" + r;
          location = normalize_schema_path(joined);
        }
      }
      if (!location || location->empty())
        return std::unexpected(fmt::format("xsd: cannot work out where {} lives. Reached by: {}", xsd_quoted(reference), chain));
      if (std::find(taken.begin(), taken.end(), *location) != taken.end()) continue;
      taken.push_back(*location);
      if (result.pulledIn.size() >= kXsdMaxDocuments)
        return std::unexpected(
            fmt::format("xsd: this schema set pulls in more than {} documents. Reached by: {}", kXsdMaxDocuments, chain));
      auto wrap = [&](const std::string& inner) {
        return fmt::format("xsd: {}\n  reached by: {} -> {}", inner, chain, *location);
      };
      std::string text;
      if (is_http(*location)) {
        if (!context.rootIsRemote)
          return std::unexpected(wrap(fmt::format(
              "{} is remote, but the schema it is imported from is a local file. A local schema set is not allowed "
              "to fetch over the network. Point at a local copy of it.",
              *location)));
        auto body = fetch_remote(*location, kXsdMaxTotalBytes);
        if (!body) return std::unexpected(wrap(body.error()));
        text = std::move(*body);
      } else {
        const std::string& folder = context.rootFolder;
        const std::string& p = *location;
        bool inside;
        if (folder == "." || folder.empty()) {
          inside = !p.starts_with('/') && !p.starts_with("../") && p != ".." && p.find(':') == std::string::npos;
        } else {
          inside = p.starts_with(folder + "/");
        }
        if (!inside) return std::unexpected(wrap(fmt::format("{} is outside the schema root {}, so it was not read", p, folder)));
        // Its name stays inside; where it leads once the links on its way are followed must too.
        std::error_code ec;
        const std::filesystem::path root = std::filesystem::weakly_canonical(folder.empty() ? "." : folder, ec);
        const std::filesystem::path leads = std::filesystem::weakly_canonical(p, ec);
        if (ec || !path_is_within(root, leads))
          return std::unexpected(wrap(fmt::format("{} leads outside the schema root {} through a link, so it was not read",
                                                  p, folder)));
        auto body = read_capped(p, kXsdMaxTotalBytes);
        if (!body) return std::unexpected(wrap(fmt::format("read {}: {}", p, body.error())));
        text = std::move(*body);
      }
      context.documents.emplace_back(*location, text);
      total += text.size();
      if (total > kXsdMaxTotalBytes)
        return std::unexpected(fmt::format("xsd: this schema set is larger than {} MiB in total. Reached by: {} -> {}",
                                           kXsdMaxTotalBytes >> 20, chain, *location));
      result.pulledIn.push_back(*location);
      std::vector<std::string> next_chain = doc.chain;
      next_chain.push_back(*location);
      stack.push_back(Work{*location, std::move(text), std::move(next_chain)});
    }
  }
  auto columns = derive_xsd_columns(set, row_path);
  if (!columns) return std::unexpected(columns.error());
  result.columns = std::move(*columns);
  return result;
}

// ----- columns -----

std::optional<ColumnType> xsd_builtin_column_type(std::string_view type_name) {
  static const std::map<std::string_view, ColumnType> kTypes = {
      {"string", ColumnType::String}, {"normalizedString", ColumnType::String}, {"token", ColumnType::String},
      {"NMTOKEN", ColumnType::String}, {"Name", ColumnType::String}, {"NCName", ColumnType::String},
      {"ID", ColumnType::String}, {"IDREF", ColumnType::String}, {"anyURI", ColumnType::String},
      {"language", ColumnType::String}, {"duration", ColumnType::String}, {"gYear", ColumnType::String},
      {"gMonth", ColumnType::String}, {"gDay", ColumnType::String}, {"gYearMonth", ColumnType::String},
      {"gMonthDay", ColumnType::String}, {"QName", ColumnType::String}, {"NOTATION", ColumnType::String},
      {"anySimpleType", ColumnType::String}, {"boolean", ColumnType::Bool}, {"byte", ColumnType::Int32},
      {"unsignedByte", ColumnType::Int32}, {"short", ColumnType::Int32}, {"unsignedShort", ColumnType::Int32},
      {"int", ColumnType::Int32}, {"long", ColumnType::Int64}, {"unsignedInt", ColumnType::Int64},
      {"unsignedLong", ColumnType::Int64}, {"integer", ColumnType::Int64}, {"nonNegativeInteger", ColumnType::Int64},
      {"positiveInteger", ColumnType::Int64}, {"negativeInteger", ColumnType::Int64},
      {"nonPositiveInteger", ColumnType::Int64}, {"decimal", ColumnType::Decimal}, {"float", ColumnType::Float32},
      {"double", ColumnType::Float64}, {"date", ColumnType::Date}, {"dateTime", ColumnType::Timestamp},
      {"time", ColumnType::Time}, {"base64Binary", ColumnType::Binary}, {"hexBinary", ColumnType::Binary}};
  auto it = kTypes.find(xsd_local_name(type_name));
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

std::optional<ColumnType> resolve_xsd_simple_type(const XsdSchemaSet& set, std::string_view type_name) {
  if (auto builtin = xsd_builtin_column_type(type_name)) return builtin;
  std::string current(xsd_local_name(type_name));
  for (std::size_t step = 0; step < 16; ++step) {
    auto it = set.simpleTypes.find(current);
    if (it == set.simpleTypes.end() || !it->second) return std::nullopt;
    if (auto builtin = xsd_builtin_column_type(*it->second)) return builtin;
    current = std::string(xsd_local_name(*it->second));
  }
  return std::nullopt;
}

namespace {

const XsdComplexType* complex_by_name(const XsdSchemaSet& set, std::string_view type_name) {
  if (auto it = set.complexTypes.find(std::string(xsd_local_name(type_name))); it != set.complexTypes.end())
    return &it->second;
  if (auto it = set.complexTypes.find(std::string(type_name)); it != set.complexTypes.end()) return &it->second;
  return nullptr;
}

}  // namespace

const XsdComplexType* xsd_element_complex_type(const XsdSchemaSet& set, std::string_view element) {
  auto it = set.elements.find(std::string(element));
  if (it == set.elements.end() || !it->second) return nullptr;
  return complex_by_name(set, *it->second);
}

const XsdComplexType* xsd_field_complex_type(const XsdSchemaSet& set, const XsdField& field) {
  if (!field.typeName) return xsd_element_complex_type(set, field.name);
  return complex_by_name(set, *field.typeName);
}

std::expected<std::vector<Column>, std::string> derive_xsd_columns(const XsdSchemaSet& set, std::string_view row_path) {
  std::vector<std::string> segments;
  std::size_t from = 0;
  while (from <= row_path.size()) {
    std::size_t slash = row_path.find('/', from);
    if (slash == std::string_view::npos) slash = row_path.size();
    std::string_view piece = trim_view(row_path.substr(from, slash - from));
    from = slash + 1;
    if (!piece.empty()) segments.emplace_back(xsd_local_name(piece));
  }
  if (segments.empty())
    return std::unexpected(std::string("xsd: needs a row path saying which element is one row (e.g. Root/Enterprises/Enterprise)"));
  const XsdComplexType* current = xsd_element_complex_type(set, segments[0]);
  if (current == nullptr) {
    std::string names;
    for (const auto& [name, type] : set.elements) names += (names.empty() ? "" : ", ") + name;
    return std::unexpected(fmt::format("xsd: the schema has no global element {}. It declares: {}", xsd_quoted(segments[0]),
                                       names.empty() ? "nothing" : names));
  }
  std::string walked = segments[0];
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const XsdField* found = nullptr;
    for (const XsdField& f : current->fields)
      if (xsd_local_name(f.name) == segments[i]) {
        found = &f;
        break;
      }
    if (found == nullptr) {
      std::string names;
      for (const XsdField& f : current->fields) names += (names.empty() ? "" : ", ") + f.name;
      return std::unexpected(
          fmt::format("xsd: {} has no child element {}. It has: {}", walked, xsd_quoted(segments[i]), names));
    }
    const XsdComplexType* next = xsd_field_complex_type(set, *found);
    if (next == nullptr)
      return std::unexpected(fmt::format(
          "xsd: {}/{} is not a complex type in this schema, so it has no columns to derive. Point the row path at an "
          "element that contains fields.",
          walked, segments[i]));
    current = next;
    walked += "/" + segments[i];
  }
  std::vector<Column> columns;
  for (const XsdAttribute& a : current->attributes) {
    Column c;
    c.name = "@" + a.name;
    c.type = a.typeName ? resolve_xsd_simple_type(set, *a.typeName).value_or(ColumnType::String) : ColumnType::String;
    c.nullable = a.nullable;
    columns.push_back(std::move(c));
  }
  for (const XsdField& f : current->fields) {
    Column c;
    c.name = f.name;
    const bool complex = xsd_field_complex_type(set, f) != nullptr;
    c.type = (!complex && !f.repeated && f.typeName) ? resolve_xsd_simple_type(set, *f.typeName).value_or(ColumnType::String)
                                                      : ColumnType::String;
    c.nullable = f.optional || f.repeated || complex;
    columns.push_back(std::move(c));
  }
  if (columns.empty()) {
    std::string all;
    for (const std::string& s : segments) all += (all.empty() ? "" : "/") + s;
    return std::unexpected(fmt::format("xsd: {} has no fields to derive - no child elements and no attributes", all));
  }
  return columns;
}

}  // namespace sorbel
