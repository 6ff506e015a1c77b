#include "argon2_bridge.h"

#include <argon2.h>
#include <sys/mman.h>


namespace sorbel {
namespace {

// The memory of one hash (19 MiB for a console token) is mapped for it and unmapped after it.
// Taken from malloc, it would stay in the arena of whichever thread asked, once the allocator's
// threshold for mapping has risen past it: a server whose many threads check tokens in turn
// would keep a block per thread long after the checks are done.
int map_memory(std::uint8_t** memory, std::size_t bytes) {
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(mapped);
  return ARGON2_OK;
}

void unmap_memory(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

bool hash_with_version(Argon2Variant variant, std::uint32_t version, std::uint32_t passes,
                       std::uint32_t memory_kib, std::uint32_t lanes, const void* secret,
                       std::size_t secret_size, const void* salt, std::size_t salt_size, void* out,
                       std::size_t out_size, std::string* error) {
  const argon2_type type = variant == Argon2Variant::D   ? Argon2_d
                           : variant == Argon2Variant::I ? Argon2_i
                                                         : Argon2_id;
  // The context copies nothing: the secret and salt stay the caller's, read only.
  argon2_context context{};
  context.out = static_cast<std::uint8_t*>(out);
  context.outlen = static_cast<std::uint32_t>(out_size);
  context.pwd = static_cast<std::uint8_t*>(const_cast<void*>(secret));
  context.pwdlen = static_cast<std::uint32_t>(secret_size);
  context.salt = static_cast<std::uint8_t*>(const_cast<void*>(salt));
  context.saltlen = static_cast<std::uint32_t>(salt_size);
  context.t_cost = passes;
  context.m_cost = memory_kib;
  context.lanes = lanes;
  context.threads = lanes;
  context.version = version;
  context.allocate_cbk = map_memory;
  context.free_cbk = unmap_memory;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, type);
  if (rc == ARGON2_OK) return true;
  *error = argon2_error_message(rc);
  return false;
}

bool hash(Argon2Variant variant, std::uint32_t passes, std::uint32_t memory_kib, std::uint32_t lanes,
          const void* secret, std::size_t secret_size, const void* salt, std::size_t salt_size,
          void* out, std::size_t out_size, std::string* error) {
  return hash_with_version(variant, ARGON2_VERSION_13, passes, memory_kib, lanes, secret,
                           secret_size, salt, salt_size, out, out_size, error);
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_argon2() {
  static const sorbel::Argon2Bridge table{&sorbel::hash, &sorbel::hash_with_version};
  return &table;
}
