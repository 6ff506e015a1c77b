#pragma once
// The Arrow C data interface and C stream interface: the three plain C structures through which
// Arrow data crosses between libraries that share no Arrow code (an ADBC driver, DuckDB, our
// Parquet writer helper). Declared here from the published description of the interface, since
// this build has no Arrow library; layouts and flag values are that ABI's and must not change.
//
// Ownership in one sentence: whoever holds a structure whose `release` is not null owns it and
// must call `release` exactly once (which sets `release` to null); a moved structure is copied
// bit for bit and the source's `release` set to null.

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;    // the type, in the interface's format strings ("l", "u", "+s", "tsu:UTC", ...)
  const char* name;      // may be null
  const char* metadata;  // binary key/value list, may be null
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;  // -1: not computed
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

// A stream of batches that all have one schema. get_next sets out->release to null at the end
// of the stream. Every callback returns 0 or an errno value; get_last_error then tells why.
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"
