// The built-in reach of the service, fixed when the program is built.
#include "velrin/service_reach.h"

#include <memory>
#include <utility>

namespace velrin {
namespace internal {
namespace {

const std::shared_ptr<const Reach>& BuiltIn() {
  static const std::shared_ptr<const Reach> reach = [] {
    Reach builtIn;
    builtIn.baseUrl = VELRIN_BUILTIN_BASE_URL;
    builtIn.caFile = VELRIN_BUILTIN_CA_FILE;
    return std::make_shared<const Reach>(std::move(builtIn));
  }();
  return reach;
}

}  // namespace

const Reach& ReachOf(const ServiceReach& reach) { return *reach.reach_; }

ServiceReach MakeReach(Reach reach) {
  return ServiceReach(std::make_shared<const Reach>(std::move(reach)));
}

}  // namespace internal

ServiceReach::ServiceReach() : reach_(internal::BuiltIn()) {}

ServiceReach::ServiceReach(std::shared_ptr<const internal::Reach> reach)
    : reach_(std::move(reach)) {}

}  // namespace velrin
