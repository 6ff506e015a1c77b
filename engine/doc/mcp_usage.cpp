#include "engine/doc/mcp_usage.h"

#include <fmt/format.h>

namespace sorbel {

std::string mcp_server_usage(std::string_view invoked_as) {
  return fmt::format(
      "usage: {}\n"
      "\n"
      "Starts the sorbel-mcp server: a Model Context Protocol server for AI agents,\n"
      "speaking JSON-RPC 2.0 one message per line over standard input and standard\n"
      "output. It lists 33 tools, the resources sorbel://catalog and\n"
      "sorbel://pipeline-format and the prompt generate_pipeline, and ends when its\n"
      "input ends. Tools that take a DuckDB program read SORBEL_DUCKDB_BIN or a 'duckdb'\n"
      "argument.\n",
      invoked_as);
}

}  // namespace sorbel
