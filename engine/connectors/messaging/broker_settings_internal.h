#pragma once
// Reading the settings records of the NATS and RabbitMQ stages, which the node compiler has
// already checked and filled with defaults; a value that is missing or of the wrong shape
// takes the default again rather than failing the stage. Include only from .cpp files: it
// pulls in the JSON library.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"

namespace sorbel::broker_settings {

inline std::string text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A positive integer, else `fallback`.
inline std::uint64_t positive(const Json& settings, const char* key, std::uint64_t fallback) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > 0 ? value : fallback;
  }
  const std::int64_t value = it->get<std::int64_t>();
  return value > 0 ? static_cast<std::uint64_t>(value) : fallback;
}

// A non-negative integer (0 included), else `fallback`.
inline std::uint64_t count(const Json& settings, const char* key, std::uint64_t fallback) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t value = it->get<std::int64_t>();
  return value >= 0 ? static_cast<std::uint64_t>(value) : fallback;
}

}  // namespace sorbel::broker_settings
