// Gzip-compressed bodies for the fake's replies, such as one that inflates to
// far more than it weighs.
#pragma once

#include <cstddef>
#include <string>

namespace fake {

// A gzip member (RFC 1952) holding `count` zero bytes; some thousand times
// smaller than what it inflates to.
std::string GzippedZeros(std::size_t count);

}  // namespace fake
