#pragma once
// The part of DuckDB's C interface the GDAL bridge uses: table functions, values, vectors.
// Declared here because a bridge sees only its own folder and the libraries it wraps; the
// declarations match libduckdb's duckdb.h.

#include <cstdint>

extern "C" {

typedef uint64_t idx_t;
typedef enum { DuckDBSuccess = 0, DuckDBError = 1 } duckdb_state;

enum : int {
  kTypeBoolean = 1,
  kTypeTinyint = 2,
  kTypeSmallint = 3,
  kTypeBigint = 5,
  kTypeUtinyint = 6,
  kTypeUsmallint = 7,
  kTypeUinteger = 8,
  kTypeFloat = 10,
  kTypeInteger = 4,
  kTypeDouble = 11,
  kTypeVarchar = 17,
  kTypeGeometry = 40,
};

typedef struct _duckdb_connection { void* internal_ptr; }* duckdb_connection;
typedef struct _duckdb_data_chunk { void* internal_ptr; }* duckdb_data_chunk;
typedef struct _duckdb_vector { void* internal_ptr; }* duckdb_vector;
typedef struct _duckdb_logical_type { void* internal_ptr; }* duckdb_logical_type;
typedef struct _duckdb_function_info { void* internal_ptr; }* duckdb_function_info;
typedef struct _duckdb_bind_info { void* internal_ptr; }* duckdb_bind_info;
typedef struct _duckdb_init_info { void* internal_ptr; }* duckdb_init_info;
typedef struct _duckdb_table_function { void* internal_ptr; }* duckdb_table_function;
typedef struct _duckdb_value { void* internal_ptr; }* duckdb_value;
typedef void (*duckdb_delete_callback_t)(void* data);

duckdb_logical_type duckdb_create_logical_type(int type);
void duckdb_destroy_logical_type(duckdb_logical_type* type);
char* duckdb_get_varchar(duckdb_value value);
void duckdb_destroy_value(duckdb_value* value);
void duckdb_free(void* ptr);
idx_t duckdb_vector_size();
idx_t duckdb_data_chunk_get_size(duckdb_data_chunk chunk);

duckdb_vector duckdb_data_chunk_get_vector(duckdb_data_chunk chunk, idx_t index);
void duckdb_data_chunk_set_size(duckdb_data_chunk chunk, idx_t size);
void* duckdb_vector_get_data(duckdb_vector vector);
uint64_t* duckdb_vector_get_validity(duckdb_vector vector);
void duckdb_vector_ensure_validity_writable(duckdb_vector vector);
void duckdb_vector_assign_string_element_len(duckdb_vector vector, idx_t index, const char* str, idx_t len);

typedef struct _duckdb_scalar_function { void* internal_ptr; }* duckdb_scalar_function;
duckdb_scalar_function duckdb_create_scalar_function();
void duckdb_destroy_scalar_function(duckdb_scalar_function* function);
void duckdb_scalar_function_set_name(duckdb_scalar_function function, const char* name);
void duckdb_scalar_function_add_parameter(duckdb_scalar_function function, duckdb_logical_type type);
void duckdb_scalar_function_set_return_type(duckdb_scalar_function function, duckdb_logical_type type);
void duckdb_scalar_function_set_function(duckdb_scalar_function function,
                                         void (*f)(duckdb_function_info info, duckdb_data_chunk input,
                                                   duckdb_vector output));
duckdb_state duckdb_register_scalar_function(duckdb_connection con, duckdb_scalar_function function);

duckdb_table_function duckdb_create_table_function();
void duckdb_destroy_table_function(duckdb_table_function* function);
void duckdb_table_function_set_name(duckdb_table_function function, const char* name);
void duckdb_table_function_add_parameter(duckdb_table_function function, duckdb_logical_type type);
void duckdb_table_function_add_named_parameter(duckdb_table_function function, const char* name,
                                               duckdb_logical_type type);
void duckdb_table_function_set_bind(duckdb_table_function function, void (*bind)(duckdb_bind_info info));
void duckdb_table_function_set_init(duckdb_table_function function, void (*init)(duckdb_init_info info));
void duckdb_table_function_set_function(duckdb_table_function function,
                                        void (*f)(duckdb_function_info info, duckdb_data_chunk output));
duckdb_state duckdb_register_table_function(duckdb_connection con, duckdb_table_function function);

void duckdb_bind_add_result_column(duckdb_bind_info info, const char* name, duckdb_logical_type type);
duckdb_value duckdb_bind_get_parameter(duckdb_bind_info info, idx_t index);
duckdb_value duckdb_bind_get_named_parameter(duckdb_bind_info info, const char* name);
void duckdb_bind_set_bind_data(duckdb_bind_info info, void* data, duckdb_delete_callback_t destroy);
void duckdb_bind_set_error(duckdb_bind_info info, const char* error);
void* duckdb_init_get_bind_data(duckdb_init_info info);
void duckdb_init_set_init_data(duckdb_init_info info, void* data, duckdb_delete_callback_t destroy);
void duckdb_init_set_max_threads(duckdb_init_info info, idx_t max_threads);
void* duckdb_function_get_bind_data(duckdb_function_info info);
void* duckdb_function_get_init_data(duckdb_function_info info);
void duckdb_function_set_error(duckdb_function_info info, const char* error);
}
