// What the service acknowledged against what the program recorded: a fake
// that remembers every pass it answered 200 for, and readers of the rows in
// result.csv and of the rows a run gave on standard error instead.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake/fake_service.h"

namespace tarnwell::e2e {

using Rows = std::vector<std::vector<std::string>>;

// The rows of a result file after its header, read with the program's own reader.
Rows ReadRows(const std::string& path);

// The result rows among the lines of standard error: every line that is not a
// log line, read as CSV, without the header row.
Rows RowsOnStandardError(const std::string& err);

// Serves like the service, lets a test spoil some answers, and remembers
// which passes it acknowledged with a whole 200 answer.
class AcknowledgingService {
 public:
  using Spoiler = std::function<void(int n, const fake::Request&, fake::Reply&)>;

  AcknowledgingService(fake::FakeService& fake, Spoiler spoil);

  std::multiset<std::string> acknowledged() const;

 private:
  // Shared with the fake's handler, which a connection's thread may still be
  // running after this object is gone.
  struct State {
    fake::FakeService* fake;
    Spoiler spoil;
    std::atomic<int> count{0};
    mutable std::mutex mu;
    std::multiset<std::string> acknowledged;  // guarded by mu
    void Acknowledge(const std::string& body);
  };
  std::shared_ptr<State> state_;
};

// Whether every answer the service gave reached the program. In a run
// starved of memory one can be lost after the service has acted on the
// request (the program runs out of memory while reading it), and the updates
// that follow, one per pass, can fail for the same want.
enum class Answers { kAllReceived, kMayBeLost };

// Every acknowledged pass has exactly one "Yes" row; every other row is a
// "No" row, with its error, for a pass that was not acknowledged. When
// answers may be lost, an acknowledged pass may have a "No" row instead, but
// never none and never two, and no "Yes" row is one the service did not give.
void ExpectRowsMatch(const Rows& rows, const std::multiset<std::string>& acknowledged,
                     Answers answers = Answers::kAllReceived);

}  // namespace tarnwell::e2e
