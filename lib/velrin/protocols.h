// What each server (by origin) was last seen to speak, so that requests to it
// go over the right number of connections.
//
// A server that speaks HTTP/2 gets every request on one connection: new
// requests wait for the connection being opened (CURLOPT_PIPEWAIT) instead of
// opening their own. A server that speaks HTTP/1.1 gets one connection per
// request in flight, opened at once. To a server not yet known, one request
// goes first and the others wait until its TLS handshake (or answer) tells:
// libcurl would otherwise hold them back until that request is done, and then
// send them one after another.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace velrin::internal {

enum class Protocol { kUnknown, kHttp1, kMultiplexed };

// The client's I/O thread alone touches it: the answers and handshakes that
// tell a protocol are read there, and requests are added there.
class ProtocolMemory {
 public:
  // Every answer and handshake tells; the memory changes only when a server
  // is new or changed.
  void Note(std::string_view origin, Protocol protocol) noexcept;
  Protocol Seen(std::string_view origin) const;
  // Whether a server's protocol became known or changed since the last call.
  bool TakeLearned() noexcept;

 private:
  std::map<std::string, Protocol, std::less<>> byOrigin_;
  bool learned_ = false;
};

}  // namespace velrin::internal
