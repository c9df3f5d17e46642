// How the shared client is set up: the one thing a program chooses of it,
// and how it reaches the service, which only a test program changes.
#pragma once

#include <cstddef>
#include <memory>

namespace velrin {

class ServiceReach;
namespace internal {
struct Reach;
const Reach& ReachOf(const ServiceReach& reach);
ServiceReach MakeReach(Reach reach);
}  // namespace internal

// Where the service is and the limits on reaching it. Made by default, it is
// the built-in URL, the system's trusted roots and the shipped limits; a
// test program makes another through velrin/testing_seam.h.
class ServiceReach {
 public:
  ServiceReach();

 private:
  explicit ServiceReach(std::shared_ptr<const internal::Reach> reach);
  friend const internal::Reach& internal::ReachOf(const ServiceReach& reach);
  friend ServiceReach internal::MakeReach(internal::Reach reach);

  std::shared_ptr<const internal::Reach> reach_;
};

struct ClientOptions {
  // The most connections to the service at once: over HTTP/1.1 the most
  // requests in flight, the others waiting their turn. Fewer when the limit on
  // open files leaves no room for them all; at least one.
  std::size_t maxConnections = 10;
  ServiceReach reach;
};

}  // namespace velrin
