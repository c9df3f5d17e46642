// The fake service's HTTP/2 connections: libnghttp2 as the framing layer,
// fed from and flushed to a non-blocking TLS socket by a poll loop whose
// timers hold delayed answers and trailing END_STREAM frames, so that one
// stream's wait never holds up the others.
#include "fake/http2_connection.h"

#include "base/text.h"
#include "fake/arrival.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = std::size_t{16} << 10;
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
constexpr std::size_t kCutBodyShortfall = 100;                   // bytes promised but never sent
constexpr std::size_t kEndlessBodyBytes = std::size_t{1} << 50;  // promised, never all sent
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// RST_STREAM frames a client may send: a bucket of this many, refilled at
// this many a second (nghttp2's defaults). Past it, GOAWAY and close.
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetsPerSecond = 33;

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = base::AsciiLower(c);
  return out;
}

// Fields that belong to an HTTP/1.1 connection and are malformed in HTTP/2.
bool IsConnectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade" || lowerName == "content-length";
}

nghttp2_nv Field(const std::string& name, const std::string& value) {
  // nghttp2 takes non-const pointers but only reads through them.
  return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The header block of an answer: the status, the reply's own fields in lower
// case (without those HTTP/2 forbids) and the Content-Length it promises.
struct Fields {
  Fields(const Reply& reply, std::size_t promised) {
    text.emplace_back(":status", std::to_string(reply.status));
    for (const auto& [name, value] : reply.headers) {
      std::string lower = Lowered(name);
      if (!IsConnectionSpecific(lower)) text.emplace_back(std::move(lower), value);
    }
    text.emplace_back("content-length", std::to_string(promised));
    nva.reserve(text.size());
    for (const auto& [name, value] : text) nva.push_back(Field(name, value));
  }
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  std::vector<std::pair<std::string, std::string>> text;
  std::vector<nghttp2_nv> nva;  // points into `text`
};

struct Stream {
  std::int32_t id = 0;
  Request request;
  bool bodyTooLarge = false;
  bool handled = false;  // the handler ran; `reply` is its answer
  Reply reply;
  std::size_t sent = 0;       // body bytes handed to nghttp2
  std::size_t toSend = 0;     // body bytes to send in all
  bool endScheduled = false;  // the trailing END_STREAM frame has a timer
  bool endMayGo = false;      // its pause is over
};

class Connection {
 public:
  Connection(SSL* ssl, int fd, int number, const Http2Settings& settings, const Http2Hooks& hooks)
      : ssl_(ssl), fd_(fd), number_(number), settings_(settings), hooks_(hooks) {}

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Run();
  // Ends the requests still open when the connection is over, answered or not.
  void EndOpenRequests();

 private:
  enum class Action { kAnswer, kEndStream };
  struct Timer {
    std::int32_t stream;
    Action action;
  };

  bool Start();
  bool ReadAvailable();
  bool Collect(std::string& into);  // appends the frames nghttp2 has ready
  bool Flush();                     // collects and writes what the socket takes
  void AnswersOut(std::uint64_t bytes);
  void RunDueTimers();
  void Answer(Stream& stream);
  void DropMidHeaders(Stream& stream);
  Stream* Find(std::int32_t id);

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t flags, void* self);
  static int OnDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t streamId,
                         const std::uint8_t* data, std::size_t length, void* self);
  static int OnFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnStreamClosed(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode,
                            void* self);
  static ssize_t ReadBody(nghttp2_session*, std::int32_t streamId, std::uint8_t* buffer,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                          void* self);

  SSL* ssl_;
  int fd_;
  int number_;
  Http2Settings settings_;
  const Http2Hooks& hooks_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::multimap<Clock::time_point, Timer> timers_;
  std::string out_;               // bytes nghttp2 produced that the socket has not taken yet
  bool drop_ = false;             // close without sending anything more
  bool dropWhenFlushed_ = false;  // send out_, nothing more from nghttp2, then close
  bool goawayDue_ = false;        // an answer asked for the connection to end
  bool goingAway_ = false;        // GOAWAY submitted: close once the streams are done
  // The service's count of outstanding requests, for this connection: a
  // request begins when the read bringing the start of its HEADERS returns
  // and is over when the write given its answer's last frame (the one with
  // END_STREAM, or a RST_STREAM) starts.
  Clock::time_point readAt_;          // when the bytes of the last read arrived
  bool receiving_ = false;            // nghttp2 is taking the bytes of a read
  std::set<std::int32_t> open_;       // streams of requests begun whose last frame is not out
  int ending_ = 0;                    // last frames nghttp2 produced in the current Collect step
  std::deque<std::uint64_t> endsAt_;  // where in the output each last frame ends, in order
  std::uint64_t written_ = 0;         // bytes of output the socket has taken
#ifndef FAKE_NGHTTP2_HAS_RESET_LIMIT
  // The reset limit kept here, for an nghttp2 without one.
  double resetTokens_ = static_cast<double>(kResetBurst);
  Clock::time_point resetsRefilled_ = Clock::now();
#endif
};

Stream* Connection::Find(std::int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int Connection::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_unique<Stream>();
  stream->id = frame->hd.stream_id;
  stream->request.version = "HTTP/2";
  stream->request.connection = c->number_;
  nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
  c->open_.insert(stream->id);
  c->streams_[stream->id] = std::move(stream);
  c->hooks_.requestBegan(c->readAt_);
  return 0;
}

int Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                         std::uint8_t, void* self) {
  Stream* stream = static_cast<Connection*>(self)->Find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
  std::string text(reinterpret_cast<const char*>(value), valueLength);
  if (key == ":method") {
    stream->request.method = std::move(text);
  } else if (key == ":path") {
    stream->request.target = std::move(text);
  } else if (!key.starts_with(':')) {
    stream->request.headers.emplace_back(key, std::move(text));
  }
  return 0;
}

int Connection::OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t streamId,
                            const std::uint8_t* data, std::size_t length, void* self) {
  Stream* stream = static_cast<Connection*>(self)->Find(streamId);
  if (stream == nullptr || stream->bodyTooLarge) return 0;
  if (stream->request.body.size() + length > kMaxBodyBytes) {
    stream->bodyTooLarge = true;
    stream->request.body.clear();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  stream->request.body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int Connection::OnFrameReceived([[maybe_unused]] nghttp2_session* session,
                                const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  switch (frame->hd.type) {
    case NGHTTP2_RST_STREAM:
      c->hooks_.resetReceived();
#ifndef FAKE_NGHTTP2_HAS_RESET_LIMIT
      {
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - c->resetsRefilled_).count();
        c->resetsRefilled_ = now;
        c->resetTokens_ =
            std::min(static_cast<double>(kResetBurst),
                     c->resetTokens_ + seconds * static_cast<double>(kResetsPerSecond));
        if (c->resetTokens_ < 1) {
          if (c->goingAway_) return 0;
          c->goingAway_ = true;
          return nghttp2_session_terminate_session(session, NGHTTP2_INTERNAL_ERROR);
        }
        c->resetTokens_ -= 1;
      }
#endif
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (const Stream* stream = c->Find(frame->hd.stream_id);
            stream != nullptr && !stream->bodyTooLarge) {
          // Answered from the loop, outside nghttp2's callbacks, where a
          // fault may write raw bytes.
          c->timers_.emplace(Clock::now(), Timer{stream->id, Action::kAnswer});
        }
      }
      return 0;
    default:
      return 0;
  }
}

// Called as nghttp2_session_mem_send hands out the frame's last bytes, and
// before a stream the frame ends is closed.
int Connection::OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) c->hooks_.goawaySent();
  const bool endsStream = frame->hd.type == NGHTTP2_RST_STREAM ||
                          ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                           (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
  if (endsStream && c->open_.erase(frame->hd.stream_id) == 1) ++c->ending_;
  return 0;
}

int Connection::OnStreamClosed(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* self) {
  auto* c = static_cast<Connection*>(self);
  // Closed before any last frame of an answer went out: reset by the client
  // (over as its frame arrived), or dropped by a GOAWAY.
  if (c->open_.erase(streamId) == 1)
    c->hooks_.requestOver(c->receiving_ ? c->readAt_ : Clock::now());
  const auto it = c->streams_.find(streamId);
  if (it == c->streams_.end()) return 0;
  if (it->second->reply.closeAfter) c->goawayDue_ = true;
  c->streams_.erase(it);
  return 0;
}

ssize_t Connection::ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void* self) {
  auto* c = static_cast<Connection*>(self);
  auto* stream = static_cast<Stream*>(source->ptr);
  const Reply& reply = stream->reply;
  const bool endsEarly = reply.fault == Reply::Fault::kCutBody;
  const bool resets = reply.fault == Reply::Fault::kResetMidBody;
  const bool trailing =
      !endsEarly && !resets && c->settings_.streamEnd == StreamEnd::kTrailingEmptyFrame;

  if (stream->sent < stream->toSend) {
    const std::size_t n = std::min(length, stream->toSend - stream->sent);
    if (reply.fault == Reply::Fault::kEndlessBody) {
      for (std::size_t done = 0; done < n;) {
        const std::size_t at = (stream->sent + done) % reply.body.size();
        const std::size_t part = std::min(n - done, reply.body.size() - at);
        std::copy_n(reply.body.data() + at, part, buffer + done);
        done += part;
      }
    } else {
      std::memcpy(buffer, reply.body.data() + stream->sent, n);
    }
    stream->sent += n;
    if (stream->sent == stream->toSend && !resets && !trailing) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
  if (resets) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM INTERNAL_ERROR
  if (!trailing || stream->endMayGo) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  if (!stream->endScheduled) {
    stream->endScheduled = true;
    c->timers_.emplace(Clock::now() + c->settings_.trailingEndPause,
                       Timer{stream->id, Action::kEndStream});
  }
  return NGHTTP2_ERR_DEFERRED;
}

void Connection::Answer(Stream& stream) {
  Reply& reply = stream.reply;
  if (reply.fault == Reply::Fault::kDropBeforeReply) {
    // The answers already given still go out; this one and the rest never.
    if (!Collect(out_)) drop_ = true;
    dropWhenFlushed_ = true;
    return;
  }
  if (reply.fault == Reply::Fault::kDropMidHeaders) return DropMidHeaders(stream);

  const bool cut = reply.fault == Reply::Fault::kCutBody;
  const bool endless = reply.fault == Reply::Fault::kEndlessBody;
  const std::size_t promised =
      endless ? kEndlessBodyBytes : reply.body.size() + (cut ? kCutBodyShortfall : 0);
  stream.toSend = endless                                      ? kEndlessBodyBytes
                  : reply.fault == Reply::Fault::kResetMidBody ? reply.body.size() / 2
                                                               : reply.body.size();

  const Fields fields(reply, promised);
  // Without a body, a fault or a trailing frame, END_STREAM goes on HEADERS.
  const bool headersOnly = reply.body.empty() && reply.fault == Reply::Fault::kNone &&
                           settings_.streamEnd == StreamEnd::kWithLastData;
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = ReadBody;
  nghttp2_submit_response(session_, stream.id, fields.nva.data(), fields.nva.size(),
                          headersOnly ? nullptr : &provider);
}

// Sends what is pending, then this answer's HEADERS frame up to half its
// payload, and closes.
void Connection::DropMidHeaders(Stream& stream) {
  if (!Collect(out_)) {
    drop_ = true;
    return;
  }
  const Fields fields(stream.reply, stream.reply.body.size());
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_END_HEADERS, stream.id, nullptr, fields.nva.data(),
                         fields.nva.size(), nullptr);
  std::string frame;
  Collect(frame);
  constexpr std::size_t kFrameHeaderBytes = 9;
  const std::size_t payload =
      frame.size() > kFrameHeaderBytes ? frame.size() - kFrameHeaderBytes : 0;
  out_ += frame.substr(0, kFrameHeaderBytes + payload / 2);
  dropWhenFlushed_ = true;
}

void Connection::RunDueTimers() {
  while (!timers_.empty() && timers_.begin()->first <= Clock::now() && !drop_ &&
         !dropWhenFlushed_) {
    const Timer timer = timers_.begin()->second;
    timers_.erase(timers_.begin());
    Stream* stream = Find(timer.stream);
    if (stream == nullptr) continue;  // reset or closed meanwhile
    if (timer.action == Action::kEndStream) {
      stream->endMayGo = true;
      nghttp2_session_resume_data(session_, stream->id);
      continue;
    }
    if (stream->handled) {  // a delayed reply whose time has come
      Answer(*stream);
      continue;
    }
    stream->handled = true;
    stream->reply = hooks_.answer(stream->request);
    if (stream->reply.delay.count() > 0) {
      timers_.emplace(Clock::now() + stream->reply.delay, Timer{stream->id, Action::kAnswer});
      continue;
    }
    Answer(*stream);
  }
}

bool Connection::ReadAvailable() {
  char chunk[kReadChunk];
  for (;;) {
    std::size_t got = 0;
    const Clock::time_point arrival =
        SSL_pending(ssl_) > 0 ? readAt_ : ArrivalOfUnread(SSL_get_fd(ssl_), /*wait=*/false);
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) != 1) {
      const int error = SSL_get_error(ssl_, 0);
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
    readAt_ = arrival;
    receiving_ = true;
    const ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(chunk), got);
    receiving_ = false;
    if (used < 0) return false;
  }
}

bool Connection::Collect(std::string& into) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    into.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    // The answers whose last frame this was are over once these bytes are out.
    for (; ending_ > 0; --ending_) endsAt_.push_back(written_ + out_.size());
  }
}

bool Connection::Flush() {
  for (;;) {
    if (!dropWhenFlushed_ && !Collect(out_)) return false;
    if (out_.empty()) return true;
    // Counted out as the write that is given their last bytes starts, so
    // before the client can answer them with its next request.
    AnswersOut(written_ + out_.size());
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, out_.data(), out_.size(), &written) != 1) {
      const int error = SSL_get_error(ssl_, 0);
      return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ;
    }
    written_ += written;
    out_.erase(0, written);
  }
}

// The answers whose last frame ends within the first `bytes` of the output
// are over.
void Connection::AnswersOut(std::uint64_t bytes) {
  if (endsAt_.empty() || endsAt_.front() > bytes) return;
  const Clock::time_point now = Clock::now();
  while (!endsAt_.empty() && endsAt_.front() <= bytes) {
    endsAt_.pop_front();
    hooks_.requestOver(now);
  }
}

void Connection::EndOpenRequests() {
  const Clock::time_point now = Clock::now();
  const std::size_t left = open_.size() + static_cast<std::size_t>(ending_) + endsAt_.size();
  open_.clear();
  ending_ = 0;
  endsAt_.clear();
  for (std::size_t i = 0; i < left; ++i) hooks_.requestOver(now);
}

bool Connection::Start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameReceived);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClosed);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
#ifdef FAKE_NGHTTP2_HAS_RESET_LIMIT
  // nghttp2's own defaults, spelt out: they are what the fake promises.
  nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
#endif
  const int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

void Connection::Run() {
  if (!Start()) return;
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  for (;;) {
    RunDueTimers();
    if (drop_) return;
    if (goawayDue_ && !goingAway_) {
      goingAway_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    if (!Flush()) return;
    if (goawayDue_ && !goingAway_) continue;  // a stream closed while flushing
    if (dropWhenFlushed_ && out_.empty()) return;
    if (out_.empty() &&
        ((goingAway_ && streams_.empty()) ||
         (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0))) {
      return;
    }
    if (SSL_pending(ssl_) > 0) {
      if (!ReadAvailable()) return;
      continue;
    }
    // Timers are kept to the microsecond where the system can wait so
    // (Linux's ppoll), as a server's would be: a wait rounded up to whole
    // milliseconds would add to every delayed answer.
    std::optional<Clock::duration> left;
    if (!timers_.empty()) {
      left = std::max<Clock::duration>(
          Clock::duration::zero(),
          std::chrono::ceil<std::chrono::microseconds>(timers_.begin()->first - Clock::now()));
    }
    pollfd watched{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
#if defined(__linux__)
    timespec wait{};
    if (left) {
      const auto seconds = std::chrono::floor<std::chrono::seconds>(*left);
      wait.tv_sec = static_cast<time_t>(seconds.count());
      wait.tv_nsec = static_cast<long>(std::chrono::nanoseconds(*left - seconds).count());
    }
    const int polled = ppoll(&watched, 1, left ? &wait : nullptr, nullptr);
#else
    const int polled = poll(
        &watched, 1,
        left ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count()) : -1);
#endif
    if (polled < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadAvailable()) return;
  }
}

}  // namespace

void ServeHttp2(SSL* ssl, int fd, int connection, const Http2Settings& settings,
                const Http2Hooks& hooks) {
  Connection served(ssl, fd, connection, settings, hooks);
  served.Run();
  served.EndOpenRequests();
}

}  // namespace fake
