#pragma once
// The one-time setup page of an unclaimed console: the first administrator enters a name and
// the setup code the server printed at start, and is shown their new token once.

#include <string_view>

namespace sorbel {

std::string_view setup_page();

}  // namespace sorbel
