// Gzip by zlib, fed a block of zeros over and over.
#include "fake/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fake {

// Feeds `count` zero bytes to zlib in chunks of at most one mebibyte and gathers every compressed
// byte into one string; aborts the process if zlib cannot be set up.
std::string GzippedZeros(std::size_t count) {
  z_stream z{};
  constexpr int kGzipWindowBits = 15 + 16;  // 16: a gzip header and trailer
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    std::fprintf(stderr, "fake: deflateInit2 failed\n");
    std::abort();
  }
  // The same zeroed mebibyte is reused as input for every chunk, and output is drained 64 KiB at a
  // time.
  std::vector<unsigned char> zeros(std::size_t{1} << 20);
  std::vector<unsigned char> out(std::size_t{1} << 16);
  std::string gzipped;
  std::size_t left = count;
  int rc = Z_OK;
  do {
    // For `count` 2621440, the passes take 1048576, 1048576 and 524288 bytes, and only the last
    // uses Z_FINISH; a `count` of 0 makes one empty Z_FINISH pass, which still yields a whole gzip
    // member.
    const std::size_t now = std::min(left, zeros.size());
    left -= now;
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(now);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer means deflate may hold more, so it is called again with
    // the same flush.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      gzipped.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (left > 0 || rc != Z_STREAM_END);
  deflateEnd(&z);
  return gzipped;
}

}  // namespace fake
