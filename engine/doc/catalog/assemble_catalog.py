#!/usr/bin/env python3
"""Assembles the component catalog compiled into the engine.

The catalog is kept as fragment files (engine/doc/catalog/*.json), each a JSON array of
component objects in document order. They are concatenated in file-name order into one
document {"version": "1", "componentCount": N, "components": [...]}, written compactly, and
emitted as a C++ source that defines sorbel::component_catalog_text().

The source also carries an index of the text: each component's id and the byte range of its
object, in document order, and the same rows' positions ordered by id. A step that needs a few
components then reads those objects alone instead of the whole document
(sorbel::catalog_component_text).

It also carries the keys of every field object that says "secret": true, lower-cased in their
ASCII letters, sorted and unique (sorbel::catalog_secret_field_keys): every run asks which
configuration members are secret before its first stage, and scanning the text for them cost
each run milliseconds.

The text is split into raw string literals of at most kChunkChars characters: adjacent
literals are joined by the compiler, and short literals keep GCC's lexer and any editor that
opens the generated file comfortable.

Usage: assemble_catalog.py FRAGMENT_DIR OUTPUT_CPP
"""

import json
import os
import sys

CHUNK_CHARS = 16000
DELIM = "sorbelcat"


def load_fragments(folder):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
    components = []
    for name in names:
        path = os.path.join(folder, name)
        with open(path, "r", encoding="utf-8") as f:
            text = f.read()
        try:
            value = json.loads(text, object_pairs_hook=_no_duplicate_keys(path))
        except ValueError as e:
            sys.exit(f"catalog: {path}: {e}")
        if not isinstance(value, list):
            sys.exit(f"catalog: {path}: expected a JSON array of components")
        components.extend(value)
    return components


def _no_duplicate_keys(path):
    def hook(pairs):
        out = {}
        for key, value in pairs:
            if key in out:
                raise ValueError(f"duplicate key {key!r}")
            out[key] = value
        return out
    return hook


def document_text(components):
    """The compact document and, per component, the byte offset and length of its object."""
    dump = lambda value: json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    head = '{"version":"1","componentCount":%d,"components":[' % len(components)
    pieces = [dump(c) for c in components]
    text = head + ",".join(pieces) + "]}"
    # The index is only right if the text is the very document json.dumps writes.
    document = {"version": "1", "componentCount": len(components), "components": components}
    if text != dump(document):
        sys.exit("catalog: the assembled text differs from the document's compact form")
    ranges = []
    offset = len(head.encode("utf-8"))
    for piece in pieces:
        length = len(piece.encode("utf-8"))
        ranges.append((offset, length))
        offset += length + 1
    return text, ranges


def component_id(component):
    value = component.get("id") if isinstance(component, dict) else None
    return value if isinstance(value, str) else ""


def cpp_string(value):
    """A C++ narrow string literal holding the UTF-8 bytes of value."""
    out = []
    for byte in value.encode("utf-8"):
        ch = chr(byte)
        if 0x20 <= byte < 0x7F and ch not in '"\\?':
            out.append(ch)
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def secret_field_keys(value, keys):
    """Collects the keys of the objects inside value that have "secret": true and a text "key"."""
    if isinstance(value, dict):
        key = value.get("key")
        if value.get("secret") is True and isinstance(key, str) and key:
            keys.add(ascii_lower(key))
        for member in value.values():
            secret_field_keys(member, keys)
    elif isinstance(value, list):
        for element in value:
            secret_field_keys(element, keys)
    return keys


def secret_keys_source(components):
    # Sorted by UTF-8 bytes, the order std::string_view compares in.
    keys = sorted(secret_field_keys(components, set()), key=lambda k: k.encode("utf-8"))
    rows = "".join(f"    {cpp_string(k)},\n" for k in keys)
    return f"constexpr std::array<std::string_view, {len(keys)}> kSecretFieldKeys{{{{\n{rows}}}}};\n\n"


def index_source(components, ranges):
    ids = [component_id(c) for c in components]
    rows = "".join(
        f"    {{{cpp_string(i)}, {{kCatalogText + {off}, {length}}}}},\n"
        for i, (off, length) in zip(ids, ranges))
    # Byte order of UTF-8 text is code point order, which is how Python compares strings; a
    # stable sort keeps the first of equal ids first. Components without an id are not indexed.
    order = sorted((p for p, i in enumerate(ids) if i), key=lambda p: ids[p])
    positions = "".join(f"    {p},\n" for p in order)
    return (
        f"constexpr std::array<CatalogComponentText, {len(ids)}> kComponents{{{{\n{rows}}}}};\n\n"
        f"constexpr std::array<std::uint32_t, {len(order)}> kIdOrder{{{{\n{positions}}}}};\n\n"
    )


def cpp_source(text, index):
    closing = ")" + DELIM + '"'
    if closing in text:
        sys.exit("catalog: the text holds the raw-string delimiter; change DELIM")
    pieces = []
    for start in range(0, len(text), CHUNK_CHARS):
        chunk = text[start:start + CHUNK_CHARS]
        pieces.append(f'    R"{DELIM}({chunk}){DELIM}"\n')
    body = "".join(pieces) if pieces else '    ""\n'
    return (
        "// Generated by engine/doc/catalog/assemble_catalog.py from engine/doc/catalog/*.json.\n"
        "// Do not edit: change the fragment files instead.\n"
        "#include <array>\n"
        "#include <cstdint>\n"
        "#include <string_view>\n\n"
        "#include \"engine/doc/catalog.h\"\n"
        "#include \"engine/doc/catalog_index_internal.h\"\n\n"
        "namespace sorbel {\n\n"
        "namespace {\n\n"
        "constexpr char kCatalogText[] =\n"
        f"{body};\n\n"
        f"{index}"
        "}  // namespace\n\n"
        "std::string_view component_catalog_text() {\n"
        "  return {kCatalogText, sizeof(kCatalogText) - 1};\n"
        "}\n\n"
        "std::span<const CatalogComponentText> catalog_components() { return kComponents; }\n\n"
        "std::span<const std::uint32_t> catalog_component_id_order() { return kIdOrder; }\n\n"
        "std::span<const std::string_view> catalog_secret_field_keys() { return kSecretFieldKeys; }\n\n"
        "}  // namespace sorbel\n"
    )


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: assemble_catalog.py FRAGMENT_DIR OUTPUT_CPP")
    folder, output = sys.argv[1], sys.argv[2]
    components = load_fragments(folder)
    text, ranges = document_text(components)
    source = cpp_source(text, index_source(components, ranges) + secret_keys_source(components))
    # Rewrite only on change, so that an unchanged catalog does not recompile anything.
    try:
        with open(output, "r", encoding="utf-8") as f:
            if f.read() == source:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(source)
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
