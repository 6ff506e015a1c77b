// The fuzz program compiles the SQL screen without the workspace policy behind it: the policy
// reads settings files and pulls in the HTTP agent (libcurl, OpenSSL users) and the YAML bridge,
// none of which holds any of the grammar fuzzed here. The screen's one-argument form asks this
// instead, and the program runs as if restricted-network mode were on, the stricter reading.

#include "engine/context/policy.h"

namespace sorbel {

bool restricted_network_mode() { return true; }

}  // namespace sorbel
