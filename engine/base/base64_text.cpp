#include "engine/base/base64_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace sorbel {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t symbols = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int value = 0;
      if (j < symbols) {
        value = base64_symbol_value(text[i + j]);
        if (value < 0) return std::unexpected(fmt::format("invalid symbol at offset {}", i + j));
      }
      v = (v << 6) | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (symbols >= 3) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (symbols == 4) out.push_back(static_cast<char>(v & 0xFF));
    const std::uint32_t spare = symbols == 2 ? (v & 0xFFFF) : symbols == 3 ? (v & 0xFF) : 0;
    if (spare != 0)
      return std::unexpected(fmt::format("invalid last symbol at offset {}", i + symbols - 1));
  }
  return out;
}

std::string encode_base64url(std::string_view bytes) {
  std::string out = encode_base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::expected<std::string, std::string> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::string padded;
  padded.reserve(text.size() + 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The standard symbols and padding are not part of this alphabet: accepting them would give
    // one byte string several texts.
    if (c == '+' || c == '/' || c == '=')
      return std::unexpected(fmt::format("invalid symbol at offset {}", i));
    padded += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (padded.size() % 4 != 0) padded += '=';
  return decode_base64(padded);
}

}  // namespace sorbel
