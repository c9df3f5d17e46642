// The trusted roots: a real-size bundle parsed once and shared by every
// connection, verification as strict as ever, and the choice of protocol by
// the libcurl at hand.
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_fixture.h"
#include "velrin/api.h"
#include "velrin/http.h"

namespace velrin::testing {
namespace {

using fake::Reply;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A bundle file made for one case; each has a path of its own, since the
// client keeps one store per bundle for the life of the process.
std::string WriteBundle(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + "velrin-trust-" + name + ".pem";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(TrustTest, RealSizeBundles) {
  const std::string system = Slurp(kSystemBundle);
  if (system.empty()) GTEST_SKIP() << "no system bundle at " << kSystemBundle;
  const std::string missing = ::testing::TempDir() + "velrin-trust-none.pem";
  struct Case {
    const char* name;
    // The bundle given to the client, made from the server's CA.
    std::function<std::string(const std::string& serverCa)> bundle;
    std::string error;  // how the message goes on after "Put <url>: ", or "" for success
  };
  const std::vector<Case> cases = {
      {"the server's CA after the system's roots",
       [&](const std::string& ca) { return WriteBundle("after", system + ca); }, ""},
      {"the server's CA before the system's roots",
       [&](const std::string& ca) { return WriteBundle("before", ca + system); }, ""},
      {"the system's roots alone", [&](const std::string&) { return WriteBundle("alone", system); },
       "SSL certificate problem"},
      {"no such bundle", [&](const std::string&) { return missing; },
       "error setting certificate file: " + missing},
      {"a bundle with no certificate",
       [&](const std::string&) { return WriteBundle("empty", "not a certificate\n"); },
       "error setting certificate file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own, so that no TLS session of an earlier case is
    // resumed without verification.
    fake::FakeService server(fake::FakeService::Options{kKey, kSecret});
    SetServiceForTesting(server.baseUrl(), c.bundle(Slurp(server.caFile())));
    // Every request on a connection of its own: each new connection must
    // verify the server against the same store.
    server.SetHandler([](const fake::Request&) {
      Reply reply = Reply::Json(200, "OK", "[]");
      reply.closeAfter = true;
      return reply;
    });
    const std::string url = server.baseUrl() + "v3/passesBatch";
    for (int i = 0; i < 3; ++i) {
      const HttpResult result = SendHttp("PUT", url, {}, JSONPayload());
      if (c.error.empty()) {
        ASSERT_FALSE(result.err) << result.err->message;
        EXPECT_EQ(result.res->StatusCode, 200);
      } else {
        ASSERT_TRUE(result.err);
        EXPECT_EQ(result.err->message.rfind("Put " + url + ": " + c.error, 0), 0u)
            << result.err->message;
      }
    }
    EXPECT_EQ(server.requests().size(), c.error.empty() ? 3u : 0u);
    if (c.error.empty()) {
      EXPECT_EQ(server.connectionsAccepted(), 3) << "a connection was reused";
    }
  }
}

TEST(Http2Test, OnlyALibcurlThatKeepsCompletedStreamsGetsHttp2) {
  struct Case {
    const char* name;
    unsigned version;
    bool hasHttp2;
    bool sound;
  };
  const std::vector<Case> cases = {
      {"Debian 12's 7.88.1", 0x075801, true, false},
      {"8.5.0", 0x080500, true, false},
      {"8.10.0", 0x080a00, true, true},
      {"8.14.1", 0x080e01, true, true},
      {"8.14.1 built without HTTP/2", 0x080e01, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::Http2IsSound(c.version, c.hasHttp2), c.sound) << c.name;
  }
}

}  // namespace
}  // namespace velrin::testing
