// The built-in service endpoint, fixed when the program is built.
#include "velrin/service_endpoint.h"

#include <atomic>
#include <utility>

namespace velrin::internal {
namespace {

// The one endpoint object, built on first use from the URL and bundle fixed at build time;
// Endpoint and OverrideEndpoint both reach it here, so an override assigns into the same object
// that any held reference points to.
ServiceEndpoint& Current() {
  static ServiceEndpoint endpoint{VELRIN_BUILTIN_BASE_URL, VELRIN_BUILTIN_CA_FILE};
  return endpoint;
}

}  // namespace

const ServiceEndpoint& Endpoint() { return Current(); }

// Move-assigns over the static object rather than replacing it, so references handed out earlier
// stay valid and read the new values.
void OverrideEndpoint(ServiceEndpoint endpoint) { Current() = std::move(endpoint); }

namespace {
// Read by the I/O thread while a test may set it.
std::atomic<std::chrono::milliseconds::rep> gTlsHandshakeLimitMs{kTlsHandshakeLimit.count()};
}  // namespace

// Kept as a count of milliseconds and rebuilt into a duration on each read; relaxed order suffices
// because only this one value is read and nothing else is ordered by it.
std::chrono::milliseconds TlsHandshakeLimit() {
  return std::chrono::milliseconds(gTlsHandshakeLimitMs.load(std::memory_order_relaxed));
}

void OverrideTlsHandshakeLimit(std::chrono::milliseconds limit) {
  gTlsHandshakeLimitMs.store(limit.count(), std::memory_order_relaxed);
}

namespace {
// Set by a test before its first request; read as connections open.
std::atomic<std::chrono::seconds::rep> gIdleS{DeadConnectionLimits{}.idle.count()};
// Each default is taken from a value-initialized DeadConnectionLimits, so the starting values are
// those of the struct: 20 s idle, 10 s apart, 4 probes, 60 s unacknowledged.
std::atomic<std::chrono::seconds::rep> gIntervalS{DeadConnectionLimits{}.interval.count()};
std::atomic<int> gProbes{DeadConnectionLimits{}.probes};
std::atomic<std::chrono::milliseconds::rep> gUnacknowledgedMs{
    DeadConnectionLimits{}.unacknowledged.count()};
std::atomic<std::chrono::milliseconds::rep> gSilenceMs{kSilenceLimit.count()};
}  // namespace

DeadConnectionLimits DeadConnection() {
  return {std::chrono::seconds(gIdleS.load(std::memory_order_relaxed)),
          std::chrono::seconds(gIntervalS.load(std::memory_order_relaxed)),
          gProbes.load(std::memory_order_relaxed),
          std::chrono::milliseconds(gUnacknowledgedMs.load(std::memory_order_relaxed))};
}

// Stores the four fields one at a time, each with its own atomic; the silence limit is not among
// them and has its own override below.
void OverrideDeadConnection(const DeadConnectionLimits& limits) {
  gIdleS.store(limits.idle.count(), std::memory_order_relaxed);
  gIntervalS.store(limits.interval.count(), std::memory_order_relaxed);
  gProbes.store(limits.probes, std::memory_order_relaxed);
  gUnacknowledgedMs.store(limits.unacknowledged.count(), std::memory_order_relaxed);
}

namespace {
// Starts at kConnectTimeout, 30 s, until a test stores a shorter one.
std::atomic<std::chrono::milliseconds::rep> gConnectTimeoutMs{kConnectTimeout.count()};
}  // namespace

std::chrono::milliseconds ConnectTimeout() {
  return std::chrono::milliseconds(gConnectTimeoutMs.load(std::memory_order_relaxed));
}

void OverrideConnectTimeout(std::chrono::milliseconds limit) {
  gConnectTimeoutMs.store(limit.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds SilenceLimit() {
  return std::chrono::milliseconds(gSilenceMs.load(std::memory_order_relaxed));
}

void OverrideSilenceLimit(std::chrono::milliseconds limit) {
  gSilenceMs.store(limit.count(), std::memory_order_relaxed);
}

}  // namespace velrin::internal
