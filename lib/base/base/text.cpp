// Byte-level text helpers.
#include "base/text.h"

namespace base {

// Each lead byte fixes the range its second byte may take, and later bytes must be 80..BF. C0, C1
// and F5..FF start nothing. For example, ED A0 80 would encode the surrogate U+D800, and it is
// refused because after ED the second byte may be at most 9F.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    return k < s.size() && static_cast<unsigned char>(s[k]) >= lo &&
           static_cast<unsigned char>(s[k]) <= hi;
  };
  // s[i] is read without a check, so i must be below s.size(). The `in` lambda checks the bounds
  // of every later byte, so a truncated sequence gives 0.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlong forms
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::optional<char32_t> DecodeFirstUtf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::size_t n = Utf8SequenceLength(s, 0);
  if (n == 0) return std::nullopt;
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[k]));
  };
  // Indexed by the sequence length 1..4, it keeps the lead byte's payload bits. For example, C3 A9
  // gives n=2, then C3&1F=3, and (3<<6)|(A9&3F) = 0xE9.
  static constexpr char32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = byte(0) & kLeadMask[n];
  for (std::size_t k = 1; k < n; ++k) code = (code << 6) | (byte(k) & 0x3F);
  return code;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace base
