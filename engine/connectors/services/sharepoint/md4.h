#pragma once
// MD4 (RFC 1320), which Windows sign-in needs for the NT hash of a password and nothing else.
// OpenSSL 3 keeps MD4 in its legacy provider, which a system may not ship or may refuse to
// load, so the sign-in carries its own small implementation rather than fail on such a
// machine. Never use it for anything but NTLM: MD4 is broken as a hash.

#include <array>
#include <string_view>

namespace sorbel {

using Md4Digest = std::array<unsigned char, 16>;

// The MD4 digest of `bytes`. Pure; safe from any thread.
Md4Digest ntlm_md4(std::string_view bytes);

}  // namespace sorbel
