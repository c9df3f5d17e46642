// Byte-level text helpers shared by the JSON writer and reader, the transport
// and the program: UTF-8 well-formedness and ASCII letter case.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace base {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII),
// or 0 when s[i] starts none: a stray continuation byte, a truncated or
// overlong sequence, a surrogate, or a code point above U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// The code point of the character that `s` starts with, when it starts with a
// well-formed UTF-8 sequence.
std::optional<char32_t> DecodeFirstUtf8(std::string_view s);

// Equal when ASCII letter case is ignored; other bytes must match exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace base
