#pragma once
// The part of libduckdb's C interface with which our `duckdb` program and the bridges it loads
// (geometry, GDAL) register functions of their own: table, scalar and aggregate functions and
// copy formats, beside the core declarations of engine/base/duckdb_capi.h. The handle structs
// stay incomplete: only their pointers cross the interface.

#include "engine/base/duckdb_capi.h"

extern "C" {

typedef struct _duckdb_table_function* duckdb_table_function;
typedef struct _duckdb_bind_info* duckdb_bind_info;
typedef struct _duckdb_init_info* duckdb_init_info;
typedef struct _duckdb_value* duckdb_value;

typedef void (*duckdb_delete_callback_t)(void* data);
typedef void (*duckdb_table_function_bind_t)(duckdb_bind_info info);
typedef void (*duckdb_table_function_init_t)(duckdb_init_info info);
typedef void (*duckdb_table_function_t)(duckdb_function_info info, duckdb_data_chunk output);

duckdb_logical_type duckdb_create_logical_type(duckdb_type type);
idx_t duckdb_vector_size();

duckdb_table_function duckdb_create_table_function();
void duckdb_destroy_table_function(duckdb_table_function* table_function);
void duckdb_table_function_set_name(duckdb_table_function table_function, const char* name);
void duckdb_table_function_add_parameter(duckdb_table_function table_function, duckdb_logical_type type);
void duckdb_table_function_add_named_parameter(duckdb_table_function table_function, const char* name,
                                               duckdb_logical_type type);
void duckdb_table_function_set_bind(duckdb_table_function table_function, duckdb_table_function_bind_t bind);
void duckdb_table_function_set_init(duckdb_table_function table_function, duckdb_table_function_init_t init);
void duckdb_table_function_set_function(duckdb_table_function table_function, duckdb_table_function_t function);
duckdb_state duckdb_register_table_function(duckdb_connection con, duckdb_table_function function);

void duckdb_bind_add_result_column(duckdb_bind_info info, const char* name, duckdb_logical_type type);
duckdb_value duckdb_bind_get_parameter(duckdb_bind_info info, idx_t index);
duckdb_value duckdb_bind_get_named_parameter(duckdb_bind_info info, const char* name);
void duckdb_bind_set_bind_data(duckdb_bind_info info, void* bind_data, duckdb_delete_callback_t destroy);
void duckdb_bind_set_error(duckdb_bind_info info, const char* error);
void* duckdb_init_get_bind_data(duckdb_init_info info);
void duckdb_init_set_init_data(duckdb_init_info info, void* init_data, duckdb_delete_callback_t destroy);
void duckdb_init_set_max_threads(duckdb_init_info info, idx_t max_threads);
void duckdb_init_set_error(duckdb_init_info info, const char* error);
void* duckdb_function_get_bind_data(duckdb_function_info info);
void* duckdb_function_get_init_data(duckdb_function_info info);
void duckdb_function_set_error(duckdb_function_info info, const char* error);

char* duckdb_get_varchar(duckdb_value value);
bool duckdb_get_bool(duckdb_value value);
void duckdb_destroy_value(duckdb_value* value);
bool duckdb_is_null_value(duckdb_value value);

void duckdb_data_chunk_set_size(duckdb_data_chunk chunk, idx_t size);
void duckdb_vector_assign_string_element_len(duckdb_vector vector, idx_t index, const char* str, idx_t str_len);
void duckdb_vector_ensure_validity_writable(duckdb_vector vector);
void duckdb_validity_set_row_invalid(uint64_t* validity, idx_t row);

}  // extern "C"

// Copy formats (COPY ... TO ... (FORMAT name)).
extern "C" {

typedef struct _duckdb_copy_function* duckdb_copy_function;
typedef struct _duckdb_copy_function_bind_info* duckdb_copy_function_bind_info;
typedef struct _duckdb_copy_function_global_init_info* duckdb_copy_function_global_init_info;
typedef struct _duckdb_copy_function_sink_info* duckdb_copy_function_sink_info;
typedef struct _duckdb_copy_function_finalize_info* duckdb_copy_function_finalize_info;

typedef void (*duckdb_copy_function_bind_t)(duckdb_copy_function_bind_info info);
typedef void (*duckdb_copy_function_global_init_t)(duckdb_copy_function_global_init_info info);
typedef void (*duckdb_copy_function_sink_t)(duckdb_copy_function_sink_info info, duckdb_data_chunk chunk);
typedef void (*duckdb_copy_function_finalize_t)(duckdb_copy_function_finalize_info info);

duckdb_copy_function duckdb_create_copy_function();
void duckdb_destroy_copy_function(duckdb_copy_function* copy_function);
void duckdb_copy_function_set_name(duckdb_copy_function copy_function, const char* name);
void duckdb_copy_function_set_bind(duckdb_copy_function copy_function, duckdb_copy_function_bind_t bind);
void duckdb_copy_function_set_global_init(duckdb_copy_function copy_function, duckdb_copy_function_global_init_t init);
void duckdb_copy_function_set_sink(duckdb_copy_function copy_function, duckdb_copy_function_sink_t sink);
void duckdb_copy_function_set_finalize(duckdb_copy_function copy_function, duckdb_copy_function_finalize_t finalize);
duckdb_state duckdb_register_copy_function(duckdb_connection connection, duckdb_copy_function copy_function);

duckdb_value duckdb_copy_function_bind_get_options(duckdb_copy_function_bind_info info);
idx_t duckdb_copy_function_bind_get_column_count(duckdb_copy_function_bind_info info);
duckdb_logical_type duckdb_copy_function_bind_get_column_type(duckdb_copy_function_bind_info info, idx_t col_idx);
void duckdb_copy_function_bind_set_bind_data(duckdb_copy_function_bind_info info, void* bind_data,
                                             duckdb_delete_callback_t destructor);
void duckdb_copy_function_bind_set_error(duckdb_copy_function_bind_info info, const char* error);
void* duckdb_copy_function_global_init_get_bind_data(duckdb_copy_function_global_init_info info);
const char* duckdb_copy_function_global_init_get_file_path(duckdb_copy_function_global_init_info info);
void duckdb_copy_function_global_init_set_global_state(duckdb_copy_function_global_init_info info, void* state,
                                                       duckdb_delete_callback_t destructor);
void duckdb_copy_function_global_init_set_error(duckdb_copy_function_global_init_info info, const char* error);
void* duckdb_copy_function_sink_get_bind_data(duckdb_copy_function_sink_info info);
void* duckdb_copy_function_sink_get_global_state(duckdb_copy_function_sink_info info);
void duckdb_copy_function_sink_set_error(duckdb_copy_function_sink_info info, const char* error);
void* duckdb_copy_function_finalize_get_bind_data(duckdb_copy_function_finalize_info info);
void* duckdb_copy_function_finalize_get_global_state(duckdb_copy_function_finalize_info info);
void duckdb_copy_function_finalize_set_error(duckdb_copy_function_finalize_info info, const char* error);

duckdb_logical_type duckdb_get_value_type(duckdb_value value);
duckdb_value duckdb_get_struct_child(duckdb_value value, idx_t index);

}  // extern "C"

// Scalar functions.
extern "C" {

typedef struct _duckdb_scalar_function* duckdb_scalar_function;
typedef void (*duckdb_scalar_function_t)(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);

duckdb_scalar_function duckdb_create_scalar_function();
void duckdb_destroy_scalar_function(duckdb_scalar_function* scalar_function);
void duckdb_scalar_function_set_name(duckdb_scalar_function scalar_function, const char* name);
void duckdb_scalar_function_add_parameter(duckdb_scalar_function scalar_function, duckdb_logical_type type);
void duckdb_scalar_function_set_return_type(duckdb_scalar_function scalar_function, duckdb_logical_type type);
void duckdb_scalar_function_set_function(duckdb_scalar_function scalar_function, duckdb_scalar_function_t function);
duckdb_state duckdb_register_scalar_function(duckdb_connection con, duckdb_scalar_function scalar_function);
void duckdb_scalar_function_set_error(duckdb_function_info info, const char* error);
void duckdb_scalar_function_set_extra_info(duckdb_scalar_function scalar_function, void* extra_info,
                                           duckdb_delete_callback_t destroy);
void* duckdb_scalar_function_get_extra_info(duckdb_function_info info);

typedef struct _duckdb_scalar_function_set* duckdb_scalar_function_set;
duckdb_scalar_function_set duckdb_create_scalar_function_set(const char* name);
void duckdb_destroy_scalar_function_set(duckdb_scalar_function_set* scalar_function_set);
duckdb_state duckdb_add_scalar_function_to_set(duckdb_scalar_function_set set, duckdb_scalar_function function);
duckdb_state duckdb_register_scalar_function_set(duckdb_connection con, duckdb_scalar_function_set set);

}  // extern "C"

// Aggregate functions.
extern "C" {

typedef struct _duckdb_aggregate_function* duckdb_aggregate_function;
typedef struct _duckdb_aggregate_state { void* internal_ptr; }* duckdb_aggregate_state;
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
void duckdb_destroy_aggregate_function(duckdb_aggregate_function* aggregate_function);
void duckdb_aggregate_function_set_name(duckdb_aggregate_function aggregate_function, const char* name);
void duckdb_aggregate_function_add_parameter(duckdb_aggregate_function aggregate_function,
                                             duckdb_logical_type type);
void duckdb_aggregate_function_set_return_type(duckdb_aggregate_function aggregate_function,
                                               duckdb_logical_type type);
void duckdb_aggregate_function_set_functions(duckdb_aggregate_function aggregate_function,
                                             duckdb_aggregate_state_size state_size,
                                             duckdb_aggregate_init_t state_init,
                                             duckdb_aggregate_update_t update,
                                             duckdb_aggregate_combine_t combine,
                                             duckdb_aggregate_finalize_t finalize);
void duckdb_aggregate_function_set_destructor(duckdb_aggregate_function aggregate_function,
                                              duckdb_aggregate_destroy_t destroy);
void duckdb_aggregate_function_set_error(duckdb_function_info info, const char* error);
duckdb_state duckdb_register_aggregate_function(duckdb_connection con,
                                                duckdb_aggregate_function aggregate_function);

}  // extern "C"
