// Whole runs against a service strict about its tokens, and through networks
// and servers that do not behave: proxies that refuse or drop the tunnel,
// replies that never end, certificates that name the host only in their CN.
// Only the service's own answers may count as its answers, and every pass
// gets its row.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acknowledged.h"
#include "fake/connect_proxy.h"
#include "fake/gzip.h"
#include "program.h"

namespace tarnwell::e2e {
namespace {

using fake::Reply;
using namespace std::chrono_literals;

// No run of these tests takes a minute; one that does has hung.
constexpr std::chrono::seconds kRunLimit{90};

Launch Limited() {
  Launch launch;
  launch.timeLimit = kRunLimit;
  return launch;
}

fake::FakeService::Options ServiceOptions(fake::Protocols protocols) {
  fake::FakeService::Options options;
  options.apiKey = kKey;
  options.apiSecret = kSecret;
  options.protocols = protocols;
  return options;
}

class NetworkTest : public ::testing::TestWithParam<fake::Protocols> {
 protected:
  NetworkTest() : fake_(ServiceOptions(GetParam())) {}

  std::string Answer(int rows) {
    return Answers(kKey, kSecret, dir_.Write("input.csv", InputWith("NET", rows)));
  }

  fake::FakeService fake_;
  WorkDir dir_;
};

// The first payload is slow: one batch is answered 500 and falls back to one
// slow request per pass. The next payload, taken while it is in flight, must
// still go out with fresh tokens.
TEST_P(NetworkTest, SlowPayloadLeavesTheNextTokensFresh) {
  fake::FakeService::Options strictOptions = ServiceOptions(GetParam());
  // A token made ahead of a slow payload is older than this.
  strictOptions.maxTokenAge = 2s;
  fake::FakeService strict(strictOptions);
  const std::string failing = PassId("NET", 7);
  strict.FailPass(failing, 409, "Conflict", "locked");
  AcknowledgingService service(strict, [](int, const fake::Request& request, Reply& reply) {
    if (request.target.starts_with("/v3/passes/")) reply.delay = 150ms;
  });
  const Outcome run = RunProgram(dir_, Answer(500), strict, Limited());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("401"), std::string::npos) << run.err;
  const Rows rows = ReadRows(dir_.path() + "/result.csv");
  EXPECT_EQ(rows.size(), 500u);
  ExpectRowsMatch(rows, service.acknowledged());
  for (const auto& row : rows) {
    if (row[0] == failing) {
      EXPECT_EQ(row[3], "409 Conflict: locked");
    }
  }
  EXPECT_EQ(service.acknowledged().size(), 499u);
}

// One batch request is answered with a body that never ends, or with a small
// gzip body that inflates to half a gigabyte: that request fails as a body
// that could not be read, the batch goes pass by pass, and the process holds
// no more than the bound on a body beyond its usual memory.
TEST_P(NetworkTest, RepliesPastTheBoundFallBackInBoundedMemory) {
  Reply endless;
  endless.body = std::string(4096, ' ');
  endless.fault = Reply::Fault::kEndlessBody;
  Reply bomb = Reply::Json(200, "OK", fake::GzippedZeros(std::size_t{512} << 20));
  bomb.headers.emplace_back("Content-Encoding", "gzip");
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {{"a body without end", endless}, {"a gzip bomb", bomb}};
  // The program's own memory (some 20 MiB) and one body at the bound, with room to spare.
  constexpr long kPeakRssLimitKiB = 96L * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRecords();
    auto spoiled = std::make_shared<std::atomic<bool>>(false);
    AcknowledgingService service(
        fake_, [bad = c.reply, spoiled](int, const fake::Request& request, Reply& reply) {
          if (request.target == "/v3/passesBatch" && !spoiled->exchange(true)) reply = bad;
        });
    const Outcome run = RunProgram(dir_, Answer(250), fake_, Limited());
    EXPECT_EQ(run.status, 0) << run.err;
    const Rows rows = ReadRows(dir_.path() + "/result.csv");
    EXPECT_EQ(rows.size(), 250u);
    ExpectRowsMatch(rows, service.acknowledged());
    EXPECT_EQ(service.acknowledged().size(), 250u);
    // Ten batch requests, the spoiled one not sent again, and its 25 passes one by one.
    EXPECT_EQ(fake_.requests().size(), 35u);
    if (!kSanitized) {
      EXPECT_LT(run.peakRssKiB, kPeakRssLimitKiB);
    }
    std::printf("peak RSS with %s: %ld KiB\n", c.name, run.peakRssKiB);
  }
}

// Behind a proxy (HTTPS_PROXY), a refused or dropped tunnel is a failure
// before any answer of the service: each batch and its first pass alone are
// tried, those passes get a "No" row with the client's message naming the
// proxy's status, and the run stops, saying that the service could not be
// reached; every pass remains. A proxy that wants credentials (407) is not
// asked again: one CONNECT per batch, and the last line says the proxy
// refused. Through an honest tunnel the run is as without a proxy.
TEST_P(NetworkTest, ProxyAnswersAreNeverTheServices) {
  using Proxy = fake::ConnectProxy;
  struct Case {
    const char* name;
    Proxy::Options proxy;
    bool ok;
    std::string cause;  // in each row's error, after "Put <url>: "
  };
  const auto refusing = [](int status, const char* reason) {
    return Proxy::Options{.mode = Proxy::Mode::kRefuse,
                          .status = status,
                          .reason = reason,
                          .body = R"({"error":"not through me"})"};
  };
  const Case cases[] = {
      {"an honest tunnel", {}, true, ""},
      {"CONNECT refused with 401", refusing(401, "Unauthorized"), false, "401"},
      {"CONNECT refused with 502", refusing(502, "Bad Gateway"), false, "502"},
      {"a tunnel closed at once", {.mode = Proxy::Mode::kCloseTunnel}, false, ""},
      {"CONNECT refused with 407", refusing(407, "Proxy Authentication Required"), false, "407"},
  };
  constexpr int kPasses = 30;  // two batches
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRecords();
    Proxy proxy(c.proxy);
    AcknowledgingService service(fake_, [](int, const fake::Request&, Reply&) {});
    Launch launch = Limited();
    launch.env = {"HTTPS_PROXY=" + proxy.url()};
    const Outcome run = RunProgram(dir_, Answer(kPasses), fake_, launch);
    const Rows rows = ReadRows(dir_.path() + "/result.csv");
    ExpectRowsMatch(rows, service.acknowledged());
    EXPECT_FALSE(proxy.connects().empty());
    if (c.ok) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(rows.size(), static_cast<std::size_t>(kPasses));
      EXPECT_EQ(service.acknowledged().size(), static_cast<std::size_t>(kPasses));
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<std::string> log = LogMessages(run.err);
    ASSERT_FALSE(log.empty());
    const bool wantsLogin = c.proxy.status == 407;
    EXPECT_TRUE(log.back().starts_with(wantsLogin ? "Error processing CSV: the proxy, not the "
                                                    "service, refused: it answered 407"
                                                  : "Error processing CSV: the service could not "
                                                    "be reached: Put "))
        << log.back();
    EXPECT_NE(log.back().find(c.cause), std::string::npos) << log.back();
    EXPECT_EQ(ReadRows(dir_.path() + "/remaining.csv").size(), static_cast<std::size_t>(kPasses));
    // Two batch requests and at most the first pass of each alone; a proxy
    // that wants a login is asked once per batch at most.
    EXPECT_LE(proxy.connects().size(), wantsLogin ? 2u : 4u);
    EXPECT_EQ(rows.size(), wantsLogin ? 0u : 2u);
    EXPECT_TRUE(fake_.requests().empty());
    for (const auto& row : rows) {
      const std::string prefix = "Put " + fake_.baseUrl() + "v3/passes/" + row[0] + ": ";
      EXPECT_EQ(row[1], "No");
      EXPECT_EQ(row[3].rfind(prefix, 0), 0u) << row[3];
      EXPECT_NE(row[3].find(c.cause, prefix.size()), std::string::npos) << row[3];
    }
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory of certificates as OpenSSL looks them up: the CA of `caPem`
// under the hash of its subject name.
std::string HashedDirectory(const WorkDir& dir, const std::string& name, const std::string& caPem) {
  std::string path = dir.path() + "/" + name;
  ::mkdir(path.c_str(), 0755);
  BIO* in = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx.0", ca != nullptr ? X509_subject_name_hash(ca) : 0UL);
  X509_free(ca);
  std::ofstream(path + "/" + hash, std::ios::binary) << caPem;
  return path;
}

// Built to trust the system's roots, the program takes them from SSL_CERT_FILE
// and SSL_CERT_DIR when they are set, each in place of its own default.
TEST_P(NetworkTest, SystemRootsFromTheEnvironment) {
  fake::FakeService stranger;  // a CA of its own
  const std::string ca = Slurp(fake_.caFile());
  const std::string strangerCa = Slurp(stranger.caFile());
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"neither set: the system's roots", {}, false},
      {"SSL_CERT_FILE with the service's CA", {"SSL_CERT_FILE=" + fake_.caFile()}, true},
      {"SSL_CERT_FILE with another CA", {"SSL_CERT_FILE=" + stranger.caFile()}, false},
      {"SSL_CERT_DIR with the service's CA",
       {"SSL_CERT_DIR=" + HashedDirectory(dir_, "ours", ca)},
       true},
      {"SSL_CERT_DIR with another CA",
       {"SSL_CERT_DIR=" + HashedDirectory(dir_, "theirs", strangerCa)},
       false},
      // (Not the other fake's CA in the file: both CAs bear the same name,
      // and OpenSSL looks no further once a root of that name is found.)
      {"both, the service's CA in the directory",
       {"SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt",
        "SSL_CERT_DIR=" + dir_.path() + "/ours"},
       true},
  };
  constexpr int kPasses = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRecords();
    AcknowledgingService service(fake_, [](int, const fake::Request&, Reply&) {});
    Launch launch = Limited();
    launch.systemRoots = true;
    launch.env = c.env;
    const Outcome run = RunProgram(dir_, Answer(kPasses), fake_, launch);
    // Not trusted, the service is never reached: the run stops after the
    // batch and its first pass alone.
    EXPECT_EQ(run.status, c.trusted ? 0 : 1) << run.err;
    const Rows rows = ReadRows(dir_.path() + "/result.csv");
    ASSERT_EQ(rows.size(), c.trusted ? static_cast<std::size_t>(kPasses) : 1u);
    ExpectRowsMatch(rows, service.acknowledged());
    EXPECT_EQ(service.acknowledged().size(), c.trusted ? rows.size() : 0u);
    if (!c.trusted) {
      EXPECT_TRUE(fake_.requests().empty());
      EXPECT_NE(rows[0][3].find("SSL certificate problem"), std::string::npos) << rows[0][3];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, NetworkTest,
                         ::testing::Values(fake::Protocols::kHttp11,
                                           fake::Protocols::kHttp2AndHttp11),
                         [](const auto& param) {
                           return param.param == fake::Protocols::kHttp11 ? "Http11" : "Http2";
                         });

}  // namespace
}  // namespace tarnwell::e2e
