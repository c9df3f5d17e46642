// velrin_fake_server: the fake pass service as a program, for sandboxes and
// benchmarks. Serves like the service on loopback until SIGINT, SIGTERM or
// "stop" on standard input.
//
//   velrin_fake_server [--port N] [--key K] [--secret S] [--latency-ms N]
//                      [--fail-ids FILE] [--ca-out PATH] [--tls-dir DIR]
//                      [--protocols h1|h2] [--stream-end last-data|trailing]
//                      [--trailing-pause-us N] [--mode ok|storm]
//                      [--check-tokens yes|no] [--signed-url URL] [--max-token-age-s N]
//                      [--round-size N]
//
// --protocols h1 offers HTTP/1.1 only; h2 (the default) offers h2 and
// HTTP/1.1 by ALPN. --stream-end chooses where an HTTP/2 answer's
// END_STREAM goes: on the last DATA frame (last-data, the default) or in an
// empty DATA frame --trailing-pause-us (default 2000) after the body
// (trailing). --latency-ms holds every answer that long, without holding
// up other streams. --mode storm answers every batch request 503 and every
// single update as the service would. --check-tokens no serves requests
// whatever their Authorization (for a client that does not sign).
// --signed-url https://HOST/ checks tokens against that base URL instead of
// https://127.0.0.1:PORT/, for a client that reaches the fake under the
// service's own name (a hosts file pointing it at 127.0.0.1).
// --max-token-age-s N refuses (401) a token signed more than N s before it
// arrives, as a service strict about replays does.
// --round-size N tells the fake that the client sends its requests in rounds
// of N and waits for every answer of a round before sending the next; the
// counters then also describe the idle gaps between rounds (see below).
//
// The CA is made afresh at every start, unless --tls-dir names a directory
// holding ca.pem, server.pem and server.key, which are then served; when the
// directory lacks them, the fresh identity is written there for the next
// start. --ca-out also writes the CA's PEM to PATH (replacing the file
// whole), so that a build whose CA file is PATH trusts this run of the fake.
//
// Prints "listening <base URL> <CA file>" once it serves. The line
// "counters" on standard input prints the counters as one JSON line:
//   {"connections":..,"h2Connections":..,"requests":..,"batchRequests":..,
//    "singleRequests":..,"otherRequests":..,"resetsReceived":..,
//    "goawaysSent":..,"idleGaps":..,"idleGapMedianUs":..,"idleGapP90Us":..,
//    "idleGapMeanUs":..,"idleGapMaxUs":..,"cpuUs":..}
// (cpuUs: the process's user and system time so far); the same line is
// printed last when it stops. idleGaps counts the times when no request
// was outstanding, each from the start of the write of the last answer then
// outstanding to the read of the next request's first bytes (see
// fake::Counters); the figures that follow describe their lengths in
// microseconds (median and 90th percentile by nearest rank, the mean rounded
// down), null when there was none. A client that sends its requests in
// rounds may leave the fake idle within a round too, when it sends a round's
// requests apart; with --round-size N the line also holds "roundGaps", "roundGapMedianUs",
// "roundGapP90Us", "roundGapMeanUs" and "roundGapMaxUs": the same for the
// gaps with a multiple of N requests before them, which are those between
// the last answer of a round and the first request of the next, i.e. the
// client's own time between rounds, loopback included.
//
// Each line of the fail-ids file is "id[,status[,reason[,message]]]"; the
// defaults are 404, "Not Found" and "Record is not found". Blank lines and
// lines starting with "#" are skipped.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "fake/fake_service.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr const char* kUsage =
    "usage: velrin_fake_server [--port N] [--key K] [--secret S] [--latency-ms N] "
    "[--fail-ids FILE] [--ca-out PATH] [--tls-dir DIR] [--protocols h1|h2] "
    "[--stream-end last-data|trailing] [--trailing-pause-us N] [--mode ok|storm] "
    "[--check-tokens yes|no] [--signed-url URL] [--max-token-age-s N] [--round-size N]\n";
constexpr std::string_view kBatchPath = "/v3/passesBatch";
constexpr std::string_view kSinglePathPrefix = "/v3/passes/";

struct Settings {
  fake::FakeService::Options options;
  std::chrono::milliseconds latency{0};
  std::string failIdsFile;
  std::string caOut;
  std::string tlsDir;
  bool storm = false;
  int roundSize = 0;  // requests per round of the client; 0: not told
};

struct FailingPass {
  std::string id;
  int status = 404;
  std::string reason = "Not Found";
  std::string message = "Record is not found";
};

std::optional<int> ParseInt(std::string_view text, int lowest, int highest) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < lowest ||
      value > highest) {
    return std::nullopt;
  }
  return value;
}

// The settings from the command line, or nothing after printing why not.
std::optional<Settings> ParseArguments(int argc, char** argv) {
  Settings settings;
  settings.options.recordRequests = false;
  settings.options.protocols = fake::Protocols::kHttp2AndHttp11;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value after " << flag << "\n" << kUsage;
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    if (flag == "--port") {
      const std::optional<int> port = ParseInt(value, 0, 65535);
      if (!port) {
        std::cerr << "bad port: " << value << "\n";
        return std::nullopt;
      }
      settings.options.port = *port;
    } else if (flag == "--key") {
      settings.options.apiKey = value;
    } else if (flag == "--secret") {
      settings.options.apiSecret = value;
    } else if (flag == "--latency-ms") {
      const std::optional<int> latency = ParseInt(value, 0, 3'600'000);
      if (!latency) {
        std::cerr << "bad latency: " << value << "\n";
        return std::nullopt;
      }
      settings.latency = std::chrono::milliseconds(*latency);
    } else if (flag == "--protocols" && (value == "h1" || value == "h2")) {
      settings.options.protocols =
          value == "h1" ? fake::Protocols::kHttp11 : fake::Protocols::kHttp2AndHttp11;
    } else if (flag == "--stream-end" && (value == "last-data" || value == "trailing")) {
      settings.options.streamEnd = value == "last-data" ? fake::StreamEnd::kWithLastData
                                                        : fake::StreamEnd::kTrailingEmptyFrame;
    } else if (flag == "--trailing-pause-us") {
      const std::optional<int> pause = ParseInt(value, 0, 10'000'000);
      if (!pause) {
        std::cerr << "bad pause: " << value << "\n";
        return std::nullopt;
      }
      settings.options.trailingEndPause = std::chrono::microseconds(*pause);
    } else if (flag == "--round-size") {
      const std::optional<int> size = ParseInt(value, 1, 1'000'000);
      if (!size) {
        std::cerr << "bad round size: " << value << "\n";
        return std::nullopt;
      }
      settings.roundSize = *size;
    } else if (flag == "--check-tokens" && (value == "yes" || value == "no")) {
      settings.options.checkTokens = value == "yes";
    } else if (flag == "--signed-url" && value.starts_with("https://") && value.ends_with("/")) {
      settings.options.signedBaseUrl = value;
    } else if (flag == "--max-token-age-s") {
      const std::optional<int> age = ParseInt(value, 0, 86'400);
      if (!age) {
        std::cerr << "bad token age: " << value << "\n";
        return std::nullopt;
      }
      settings.options.maxTokenAge = std::chrono::seconds(*age);
    } else if (flag == "--mode" && (value == "ok" || value == "storm")) {
      settings.storm = value == "storm";
    } else if (flag == "--tls-dir") {
      if (value.empty()) {
        std::cerr << "empty path after --tls-dir\n";
        return std::nullopt;
      }
      settings.tlsDir = value;
    } else if (flag == "--fail-ids") {
      settings.failIdsFile = value;
    } else if (flag == "--ca-out") {
      if (value.empty()) {
        std::cerr << "empty path after --ca-out\n";
        return std::nullopt;
      }
      settings.caOut = value;
    } else {
      std::cerr << "unknown flag or value: " << flag << " " << value << "\n" << kUsage;
      return std::nullopt;
    }
  }
  return settings;
}

// One line of the fail-ids file, or nothing when it is malformed.
std::optional<FailingPass> ParseFailingPass(std::string_view line) {
  FailingPass pass;
  std::size_t comma = line.find(',');
  pass.id = line.substr(0, comma);
  if (comma == std::string_view::npos) return pass;
  line.remove_prefix(comma + 1);
  comma = line.find(',');
  const std::optional<int> status = ParseInt(line.substr(0, comma), 100, 999);
  if (!status) return std::nullopt;
  pass.status = *status;
  if (comma == std::string_view::npos) return pass;
  line.remove_prefix(comma + 1);
  comma = line.find(',');
  pass.reason = line.substr(0, comma);
  if (comma == std::string_view::npos) return pass;
  pass.message = line.substr(comma + 1);  // may hold commas
  return pass;
}

bool LoadFailingPasses(const std::string& path, fake::FakeService& service) {
  std::ifstream file(path);
  if (!file) {
    std::cerr << "cannot open " << path << "\n";
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const std::optional<FailingPass> pass = ParseFailingPass(line);
    if (!pass) {
      std::cerr << path << ":" << number << ": want id[,status[,reason[,message]]]\n";
      return false;
    }
    service.FailPass(pass->id, pass->status, pass->reason, pass->message);
  }
  return true;
}

// Copies the file `from` to `to` through a temporary file beside `to`, so
// that a reader of `to` sees the old or the new file whole.
bool CopyWhole(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << from << "\n";
    return false;
  }
  const std::string partial = to + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.flush();
    if (!out) {
      std::cerr << "cannot write " << partial << "\n";
      std::remove(partial.c_str());
      return false;
    }
  }
  if (std::rename(partial.c_str(), to.c_str()) != 0) {
    std::cerr << "cannot rename " << partial << " to " << to << "\n";
    std::remove(partial.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The identity kept in `dir`, or a fresh one written there; nothing after
// printing why not.
std::optional<fake::TlsIdentity> KeptIdentity(const std::filesystem::path& dir) {
  const auto ca = ReadWhole(dir / "ca.pem");
  const auto cert = ReadWhole(dir / "server.pem");
  const auto key = ReadWhole(dir / "server.key");
  if (ca && cert && key) return fake::TlsIdentity{*ca, *cert, *key};

  std::variant<fake::TlsIdentity, std::string> made = fake::MakeTlsIdentity();
  if (const auto* why = std::get_if<std::string>(&made)) {
    std::cerr << *why << "\n";
    return std::nullopt;
  }
  const fake::TlsIdentity& identity = std::get<fake::TlsIdentity>(made);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  // The key first and the CA last: a directory with ca.pem holds all three.
  if (!WriteWhole(dir / "server.key", identity.serverKey) ||
      !WriteWhole(dir / "server.pem", identity.serverCertificate) ||
      !WriteWhole(dir / "ca.pem", identity.caCertificate)) {
    std::cerr << "cannot write the TLS identity to " << dir.string() << "\n";
    return std::nullopt;
  }
  std::filesystem::permissions(
      dir / "server.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      error);
  return identity;
}

// What kinds of request the fake answered.
struct RequestKinds {
  std::atomic<int> batch{0};
  std::atomic<int> single{0};
  std::atomic<int> other{0};
};

// JSON members describing `gaps` (microseconds): "<name>s", their count,
// then "<name>MedianUs", "<name>P90Us" (both by nearest rank), "<name>MeanUs"
// (rounded down) and "<name>MaxUs", null when there is no gap.
std::string GapMembers(std::string_view name, std::vector<std::int64_t> gaps) {
  std::ostringstream out;
  out << "\"" << name << "s\":" << gaps.size();
  if (gaps.empty()) {
    for (const char* figure : {"MedianUs", "P90Us", "MeanUs", "MaxUs"}) {
      out << ",\"" << name << figure << "\":null";
    }
    return out.str();
  }
  std::sort(gaps.begin(), gaps.end());
  // The smallest gap that at least `percent` per cent of them do not exceed.
  const auto rank = [&gaps](std::size_t percent) {
    return gaps[(gaps.size() * percent + 99) / 100 - 1];
  };
  std::int64_t sum = 0;
  for (const std::int64_t gap : gaps) sum += gap;
  out << ",\"" << name << "MedianUs\":" << rank(50) << ",\"" << name << "P90Us\":" << rank(90)
      << ",\"" << name << "MeanUs\":" << sum / static_cast<std::int64_t>(gaps.size()) << ",\""
      << name << "MaxUs\":" << gaps.back();
  return out.str();
}

// The idle gaps as JSON members; with `roundSize`, also those between rounds
// of that many requests.
std::string IdleGapMembers(const std::vector<fake::IdleGap>& idle, int roundSize) {
  std::vector<std::int64_t> all;
  std::vector<std::int64_t> betweenRounds;
  for (const fake::IdleGap& gap : idle) {
    all.push_back(gap.us);
    if (roundSize > 0 && gap.requestsBefore % roundSize == 0) betweenRounds.push_back(gap.us);
  }
  std::string members = GapMembers("idleGap", std::move(all));
  if (roundSize > 0) {
    members += ',';
    members += GapMembers("roundGap", std::move(betweenRounds));
  }
  return members;
}

std::string CountersJson(const fake::FakeService& service, const RequestKinds& kinds,
                         int roundSize) {
  const fake::Counters counters = service.counters();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_usec;
  };
  std::ostringstream out;
  out << "{\"connections\":" << counters.connections
      << ",\"h2Connections\":" << counters.http2Connections << ",\"requests\":" << counters.requests
      << ",\"batchRequests\":" << kinds.batch << ",\"singleRequests\":" << kinds.single
      << ",\"otherRequests\":" << kinds.other << ",\"resetsReceived\":" << counters.resetsReceived
      << ",\"goawaysSent\":" << counters.goawaysSent << ","
      << IdleGapMembers(counters.idleGaps, roundSize)
      << ",\"cpuUs\":" << micros(usage.ru_utime) + micros(usage.ru_stime) << "}";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Settings> settings = ParseArguments(argc, argv);
  if (!settings) return kUsageStatus;

  // Blocked before any thread starts, so that every thread inherits the mask
  // and the signals wait for sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  fake::FakeService::Options options = settings->options;
  if (!settings->tlsDir.empty()) {
    options.identity = KeptIdentity(settings->tlsDir);
    if (!options.identity) return kUsageStatus;
  }
  fake::FakeService service(options);
  if (!settings->failIdsFile.empty() && !LoadFailingPasses(settings->failIdsFile, service)) {
    return kUsageStatus;
  }
  RequestKinds kinds;
  service.SetHandler([&service, &kinds, latency = settings->latency,
                      storm = settings->storm](const fake::Request& request) {
    const std::string_view path =
        std::string_view(request.target).substr(0, request.target.find('?'));
    const bool batch = path == kBatchPath;
    ++(batch ? kinds.batch : path.starts_with(kSinglePathPrefix) ? kinds.single : kinds.other);
    fake::Reply reply = storm && batch ? fake::Reply::Json(503, "Service Unavailable",
                                                           R"({"error":"Service Unavailable"})")
                                       : service.ServeLikeTheService(request);
    reply.delay = latency;
    return reply;
  });

  if (!settings->caOut.empty() && !CopyWhole(service.caFile(), settings->caOut)) {
    return kUsageStatus;
  }

  std::cout << "listening " << service.baseUrl() << " " << service.caFile() << std::endl;
  int wake[2];
  if (pipe(wake) != 0) return kUsageStatus;
  std::mutex outputLock;
  // Commands on standard input, a line each; at its end the fake goes on
  // serving. Writing to wake[1] ends the thread.
  std::thread commands([&] {
    std::string pending;
    char chunk[256];
    for (;;) {
      pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(watched, 2, -1) < 0) continue;
      if (watched[1].revents != 0) return;
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) {
        // Standard input ended: wait for the wake-up alone.
        pollfd wakeOnly{wake[0], POLLIN, 0};
        while (poll(&wakeOnly, 1, -1) < 0) {
        }
        return;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line == "counters") {
          std::lock_guard lock(outputLock);
          std::cout << CountersJson(service, kinds, settings->roundSize) << std::endl;
        } else if (line == "stop") {
          kill(getpid(), SIGTERM);
        }
      }
    }
  });
  int received = 0;
  sigwait(&stopSignals, &received);
  const char one = 1;
  while (write(wake[1], &one, 1) < 0 && errno == EINTR) {
  }
  commands.join();
  std::cout << CountersJson(service, kinds, settings->roundSize) << std::endl;
  return 0;
}
