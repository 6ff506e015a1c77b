#pragma once
// Bridges: a third-party library whose loading would slow every start of the programs (PDF,
// archive, Avro, ODBC libraries and the like) is called only through a small module of ours, a
// shared library built beside the programs and loaded the first time a step needs it.
//
// A bridge is a folder "<name>_bridge" inside the area that uses it, holding "<name>_bridge.h"
// and its sources. The header declares a table of function pointers whose signatures use only
// standard C++ types (no type of the wrapped library, no engine type); the sources include the
// library and the header, never an engine header, and end with
//
//   extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_<name>() {
//     static const <Name>Bridge table{...};
//     return &table;
//   }
//
// engine/CMakeLists.txt builds it with sorbel_add_bridge(<name> ...) into lib/sorbel/ of the
// build tree, next to bin/; callers reach it with bridge_table<<Name>Bridge>("<name>").

#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// The folder the bridges and helper programs (sorbel-pdf-reader, sorbel-jq, sorbel-child-guard)
// are taken from: the one given to set_bridge_folder, else "../lib/sorbel" beside the running
// program's folder.
std::string bridge_folder();

// Makes `folder` the bridge folder for the rest of the process (an empty text restores the
// default). Call it before the first bridge loads: a bridge already loaded stays as it is.
void set_bridge_folder(std::string folder);

// Loads the bridge once per process (later calls return the same table) and returns what its
// entry function returns. Thread-safe. Errors: Other "{name} support could not be loaded: {why}"
// when the module is missing or does not load (the dynamic loader's reason).
Result<const void*> load_bridge(std::string_view name);

template <class Table>
Result<const Table*> bridge_table(std::string_view name) {
  auto raw = load_bridge(name);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return static_cast<const Table*>(*raw);
}

}  // namespace sorbel
