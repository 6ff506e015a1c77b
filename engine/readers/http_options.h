#pragma once
// Options of the HTTP and API connectors.

#include <string_view>

namespace sorbel {

// src.graphql, src.linear and src.monday.
bool is_graphql_source(std::string_view component_id);
// The HTTP API sources that compile to the REST source stage (the GraphQL ones included).
bool is_rest_api_source(std::string_view component_id);

}  // namespace sorbel
