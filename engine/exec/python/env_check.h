#pragma once
// Before a run with code.python nodes: does the workspace's .venv match its uv.lock?

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.h"

namespace sorbel {

struct PythonPackage {
  std::string name;
  std::string version;
  bool operator==(const PythonPackage&) const = default;
};

// What the workspace holds (names normalized as environment.h says): packages installed in .venv (from the *.dist-info folders of its
// site-packages), packages pinned in uv.lock, whether uv.lock could be read, and the Python
// version of the interpreter (.venv's, else SORBEL_PYTHON_BIN, else the system's python3).
struct PythonEnvRecord {
  std::vector<PythonPackage> installed;
  std::vector<PythonPackage> locked;
  bool lock_present = false;
  std::string python_version;
};

// Asking the interpreter for its version starts it; `cancel` (may be null) is polled meanwhile,
// and once it is set the interpreter's process group is killed and reaped and the call returns
// Cancelled (its only error).
Result<PythonEnvRecord> read_python_env(const std::filesystem::path& workspace,
                                        const std::atomic<bool>* cancel = nullptr);
enum class DriftKind { Mismatch, InstalledOnly, LockedOnly };
struct PackageDrift {
  DriftKind kind = DriftKind::Mismatch;
  std::string name;
  std::string installed;  // empty for LockedOnly
  std::string locked;     // empty for InstalledOnly
  bool operator==(const PackageDrift&) const = default;
};

enum class VerdictKind { Pass, Warn, Fail };
struct PythonEnvVerdict {
  VerdictKind kind = VerdictKind::Pass;
  std::string message;  // empty for Pass
};

// read_python_env, then check_python_env_record; Cancelled as read_python_env says.
Result<PythonEnvVerdict> check_python_env(const std::filesystem::path& workspace,
                                          const std::atomic<bool>* cancel = nullptr);
PythonEnvVerdict check_python_env_record(const std::filesystem::path& workspace,
                                         const PythonEnvRecord& record);
std::vector<PackageDrift> python_env_drift_items(const PythonEnvRecord& record);
std::vector<PackageDrift> installed_side_drift(const std::vector<PackageDrift>& drift);
std::string python_env_drift_lines(const std::vector<PackageDrift>& drift);

}  // namespace sorbel
