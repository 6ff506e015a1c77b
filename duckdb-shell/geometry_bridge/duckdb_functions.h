#pragma once
// The part of DuckDB's C interface the geometry bridge uses: scalar and aggregate functions,
// vectors and validity masks. Declared here because a bridge sees only its own folder and the
// libraries it wraps; the declarations match libduckdb's duckdb.h.

#include <cstdint>

extern "C" {

typedef uint64_t idx_t;
typedef enum { DuckDBSuccess = 0, DuckDBError = 1 } duckdb_state;

// The type ids this layer uses (duckdb_type).
enum : int {
  kTypeBoolean = 1,
  kTypeDouble = 11,
  kTypeVarchar = 17,
  kTypeBlob = 18,
  kTypeGeometry = 40,
};

typedef struct _duckdb_connection { void* internal_ptr; }* duckdb_connection;
typedef struct _duckdb_data_chunk { void* internal_ptr; }* duckdb_data_chunk;
typedef struct _duckdb_vector { void* internal_ptr; }* duckdb_vector;
typedef struct _duckdb_logical_type { void* internal_ptr; }* duckdb_logical_type;
typedef struct _duckdb_function_info { void* internal_ptr; }* duckdb_function_info;
typedef struct _duckdb_scalar_function { void* internal_ptr; }* duckdb_scalar_function;
typedef struct _duckdb_aggregate_function { void* internal_ptr; }* duckdb_aggregate_function;
typedef struct _duckdb_aggregate_state { void* internal_ptr; }* duckdb_aggregate_state;

typedef struct {
  union {
    struct {
      uint32_t length;
      char prefix[4];
      char* ptr;
    } pointer;
    struct {
      uint32_t length;
      char inlined[12];
    } inlined;
  } value;
} duckdb_string_t;

duckdb_logical_type duckdb_create_logical_type(int type);
void duckdb_destroy_logical_type(duckdb_logical_type* type);

idx_t duckdb_data_chunk_get_size(duckdb_data_chunk chunk);
duckdb_vector duckdb_data_chunk_get_vector(duckdb_data_chunk chunk, idx_t index);
void* duckdb_vector_get_data(duckdb_vector vector);
uint64_t* duckdb_vector_get_validity(duckdb_vector vector);
void duckdb_vector_ensure_validity_writable(duckdb_vector vector);
void duckdb_vector_assign_string_element_len(duckdb_vector vector, idx_t index, const char* str, idx_t len);

typedef void (*duckdb_scalar_function_t)(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);
duckdb_scalar_function duckdb_create_scalar_function();
void duckdb_destroy_scalar_function(duckdb_scalar_function* function);
void duckdb_scalar_function_set_name(duckdb_scalar_function function, const char* name);
void duckdb_scalar_function_add_parameter(duckdb_scalar_function function, duckdb_logical_type type);
void duckdb_scalar_function_set_return_type(duckdb_scalar_function function, duckdb_logical_type type);
void duckdb_scalar_function_set_function(duckdb_scalar_function function, duckdb_scalar_function_t f);
void duckdb_scalar_function_set_error(duckdb_function_info info, const char* error);
void duckdb_scalar_function_set_extra_info(duckdb_scalar_function function, void* extra, void (*destroy)(void*));
void* duckdb_scalar_function_get_extra_info(duckdb_function_info info);
duckdb_state duckdb_register_scalar_function(duckdb_connection con, duckdb_scalar_function function);
typedef struct _duckdb_scalar_function_set { void* internal_ptr; }* duckdb_scalar_function_set;
duckdb_scalar_function_set duckdb_create_scalar_function_set(const char* name);
void duckdb_destroy_scalar_function_set(duckdb_scalar_function_set* set);
duckdb_state duckdb_add_scalar_function_to_set(duckdb_scalar_function_set set, duckdb_scalar_function function);
duckdb_state duckdb_register_scalar_function_set(duckdb_connection con, duckdb_scalar_function_set set);

typedef idx_t (*duckdb_aggregate_state_size)(duckdb_function_info info);
typedef void (*duckdb_aggregate_init_t)(duckdb_function_info info, duckdb_aggregate_state state);
typedef void (*duckdb_aggregate_destroy_t)(duckdb_aggregate_state* states, idx_t count);
typedef void (*duckdb_aggregate_update_t)(duckdb_function_info info, duckdb_data_chunk input,
                                          duckdb_aggregate_state* states);
typedef void (*duckdb_aggregate_combine_t)(duckdb_function_info info, duckdb_aggregate_state* source,
                                           duckdb_aggregate_state* target, idx_t count);
typedef void (*duckdb_aggregate_finalize_t)(duckdb_function_info info, duckdb_aggregate_state* source,
                                            duckdb_vector result, idx_t count, idx_t offset);
duckdb_aggregate_function duckdb_create_aggregate_function();
void duckdb_destroy_aggregate_function(duckdb_aggregate_function* function);
void duckdb_aggregate_function_set_name(duckdb_aggregate_function function, const char* name);
void duckdb_aggregate_function_add_parameter(duckdb_aggregate_function function, duckdb_logical_type type);
void duckdb_aggregate_function_set_return_type(duckdb_aggregate_function function, duckdb_logical_type type);
void duckdb_aggregate_function_set_functions(duckdb_aggregate_function function, duckdb_aggregate_state_size size,
                                             duckdb_aggregate_init_t init, duckdb_aggregate_update_t update,
                                             duckdb_aggregate_combine_t combine,
                                             duckdb_aggregate_finalize_t finalize);
void duckdb_aggregate_function_set_destructor(duckdb_aggregate_function function, duckdb_aggregate_destroy_t destroy);
void duckdb_aggregate_function_set_error(duckdb_function_info info, const char* error);
duckdb_state duckdb_register_aggregate_function(duckdb_connection con, duckdb_aggregate_function function);
}
