// velrin_fake_server: the fake pass service as a program, for sandboxes and
// benchmarks. Serves like the service on loopback until SIGINT or SIGTERM.
//
//   velrin_fake_server [--port N] [--key K] [--secret S] [--latency-ms N]
//                      [--fail-ids FILE] [--ca-out PATH]
//
// The CA is made afresh at every start; --ca-out also writes its PEM to PATH
// (replacing the file whole), so that a build whose CA file is PATH trusts
// this run of the fake.
//
// Prints "listening <base URL> <CA file>" once it serves, and
// "connections=<n> requests=<n>" when it stops. Each line of the fail-ids
// file is "id[,status[,reason[,message]]]"; the defaults are 404,
// "Not Found" and "Record is not found". Blank lines and lines starting with
// "#" are skipped.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "fake/fake_service.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr const char* kUsage =
    "usage: velrin_fake_server [--port N] [--key K] [--secret S] [--latency-ms N] "
    "[--fail-ids FILE] [--ca-out PATH]\n";

struct Settings {
  fake::FakeService::Options options;
  std::chrono::milliseconds latency{0};
  std::string failIdsFile;
  std::string caOut;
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
    } else if (flag == "--fail-ids") {
      settings.failIdsFile = value;
    } else if (flag == "--ca-out") {
      if (value.empty()) {
        std::cerr << "empty path after --ca-out\n";
        return std::nullopt;
      }
      settings.caOut = value;
    } else {
      std::cerr << "unknown flag " << flag << "\n" << kUsage;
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

  fake::FakeService service(settings->options);
  if (!settings->failIdsFile.empty() && !LoadFailingPasses(settings->failIdsFile, service)) {
    return kUsageStatus;
  }
  if (settings->latency.count() > 0) {
    service.SetHandler([&service, latency = settings->latency](const fake::Request& request) {
      fake::Reply reply = service.ServeLikeTheService(request);
      reply.delay = latency;
      return reply;
    });
  }

  if (!settings->caOut.empty() && !CopyWhole(service.caFile(), settings->caOut)) {
    return kUsageStatus;
  }

  std::cout << "listening " << service.baseUrl() << " " << service.caFile() << std::endl;
  int received = 0;
  sigwait(&stopSignals, &received);
  std::cout << "connections=" << service.connectionsAccepted()
            << " requests=" << service.requestsReceived() << std::endl;
  return 0;
}
