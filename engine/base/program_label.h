#pragma once
// The name a warning written to standard error starts with: the program the user started.
// Engine code shared by several programs reads it instead of naming one of them.

#include <string_view>

namespace sorbel {

// "sorbel-runner" unless set_program_label named another program.
std::string_view program_label();

// Called once at the start of a program other than the runner, before any thread starts;
// `label` must outlive the process (a literal).
void set_program_label(std::string_view label);

}  // namespace sorbel
