// When bytes waiting on a socket arrived, by the kernel's own stamp, so that
// the fake's times of arrival leave out how long its thread took to wake up.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <ctime>

namespace fake {

// Stamps arriving data on `fd` (SO_TIMESTAMPNS); true when the kernel agreed.
inline bool StampArrivals(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

// The arrival of the first unread bytes on `fd`, read without taking them:
// waiting for some when `wait` is set. Now, when there are none or no stamp.
inline std::chrono::steady_clock::time_point ArrivalOfUnread(int fd, bool wait) {
  char byte;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &message, MSG_PEEK | (wait ? 0 : MSG_DONTWAIT));
  const auto steadyNow = std::chrono::steady_clock::now();
  if (got <= 0) return steadyNow;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    __builtin_memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    const auto realNow = std::chrono::system_clock::now();
    const auto stamped = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    const auto age = realNow - stamped;
    // A stamp from the future (the wall clock stepped) says nothing.
    if (age < std::chrono::system_clock::duration::zero()) return steadyNow;
    return steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
  }
  return steadyNow;
}

}  // namespace fake
