#include "engine/connectors/databases/arrow/adbc/driver_names.h"

#include <cctype>

namespace sorbel {

bool adbc_driver_is_path(std::string_view driver) {
  return driver.find('/') != std::string_view::npos || driver.find('\\') != std::string_view::npos ||
         driver.ends_with(".dll") || driver.ends_with(".so") || driver.ends_with(".dylib");
}

std::string adbc_library_file_name(std::string_view bare_name) {
  return "lib" + std::string(bare_name) + ".so";
}

std::string adbc_init_symbol(std::string_view driver) {
  std::string_view base = driver;
  if (adbc_driver_is_path(driver)) {
    if (std::size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    if (std::size_t dot = base.find('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  }
  if (base.starts_with("lib") && base.size() > 3) base.remove_prefix(3);
  std::string joined;
  bool start = true;
  for (char c : base) {
    if (c == '_' || c == '-') {
      start = true;
      continue;
    }
    joined.push_back(start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    start = false;
  }
  if (!joined.starts_with("Adbc")) joined.insert(0, "Adbc");
  return joined + "Init";
}

bool is_clickhouse_adbc_driver(std::string_view driver, const std::optional<std::string>& entrypoint) {
  if (entrypoint && *entrypoint == "AdbcClickhouseInit") return true;
  std::string lower;
  for (char c : driver) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.find("clickhouse") != std::string::npos;
}

}  // namespace sorbel
