#pragma once
// GET /api/audit: a filtered page of the workspace's audit log, newest first (admins only; the
// gate checks the role).

#include <cstdint>
#include <optional>
#include <string_view>

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

inline constexpr std::uint64_t kAuditViewDefaultLimit = 200;
inline constexpr std::uint64_t kAuditViewMaxLimit = 1000;

// The page size a "limit" text asks for: absent or not an unsigned decimal, 200; 0 reads as 1;
// anything above 1000 (however many digits) as 1000.
std::uint64_t audit_view_limit(std::optional<std::string_view> text);

// Query "actor", "outcome" and "action" (each compared without regard to ASCII case; "action"
// also matches its family, "plan" matching "plan.write"; an empty value filters nothing) and
// "limit". Answers {"entries": [...], "unreadable": n, "more": flag}; 500 {"error": "{log path}:
// {reason}"} when the log exists but cannot be read.
ConsoleResponse audit_view(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
