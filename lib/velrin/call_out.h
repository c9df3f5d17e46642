// Calling a callback handed to this library: it catches its own exceptions;
// one that escapes anyway is dropped here, so that the thread calling it (the
// I/O thread, mostly) goes on.
#pragma once

#include <utility>

namespace velrin::internal {

template <typename F, typename... Args>
void CallOut(F& f, Args&&... args) noexcept {
  try {
    f(std::forward<Args>(args)...);
  } catch (...) {
  }
}

}  // namespace velrin::internal
