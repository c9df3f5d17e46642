// How the shared client is set up: the one thing a program chooses of it.
#pragma once

#include <cstddef>

namespace velrin {

struct ClientOptions {
  // The most connections to the service at once: over HTTP/1.1 the most
  // requests in flight, the others waiting their turn. Fewer when the limit on
  // open files leaves no room for them all; at least one.
  std::size_t maxConnections = 10;
};

}  // namespace velrin
