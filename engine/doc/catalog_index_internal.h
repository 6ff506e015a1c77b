#pragma once
// The index of the embedded catalog text that the build writes beside it
// (engine/doc/catalog/assemble_catalog.py); read by catalog.cpp's lookups.

#include <cstdint>
#include <span>
#include <string_view>

namespace sorbel {

// Positions in catalog_components() (engine/doc/catalog.h) of the components that have an id,
// ordered by id (byte order), the first of equal ids first.
std::span<const std::uint32_t> catalog_component_id_order();

// The "key" of every field object of the catalog that carries "secret": true, its ASCII letters
// lower-cased; sorted (byte order) and unique.
std::span<const std::string_view> catalog_secret_field_keys();

}  // namespace sorbel
