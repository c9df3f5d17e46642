// Whole runs of the program against the loopback fake: prompts, log lines,
// exit status and result.csv, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "program.h"

namespace tarnwell::e2e {
namespace {

using fake::Reply;
using Lines = std::vector<std::string>;

// Standard output of a run that reads all three answers is exactly these prompts, one after
// another.
const std::string kAllPrompts = std::string(kKeyPrompt) + kSecretPrompt + kPathPrompt;

std::string Id(int i) { return PassId("PASS", i); }
// The qualified call is needed: an unqualified InputWith here would find only this one-argument
// overload and not compile.
std::string InputWith(int n) { return e2e::InputWith("PASS", n); }

// The rows of result.csv after the header, each split into the id and the rest.
struct ResultRows {
  // True only when the content begins with kHeader; otherwise parsing starts at byte 0 and the
  // first line is read as a row.
  bool headerOk = false;
  std::vector<std::string> ids;
  std::vector<std::string> rest;
};

// Splits on raw newlines and the first comma, without CSV quoting, so a row whose error field
// holds a quoted line break is cut apart; callers strip such rows first.
ResultRows ParseResult(const std::string& content) {
  ResultRows rows;
  rows.headerOk = content.rfind(kHeader, 0) == 0;
  std::size_t pos = rows.headerOk ? std::string(kHeader).size() : 0;
  while (pos < content.size()) {
    const std::size_t end = content.find('\n', pos);
    const std::string line = content.substr(pos, end - pos);
    const std::size_t comma = line.find(',');
    rows.ids.push_back(line.substr(0, comma));
    rows.rest.push_back(line.substr(comma + 1));
    // A last line without a newline ends the loop through npos, and a trailing newline leaves pos
    // at the end, so no empty row is added.
    pos = end == std::string::npos ? content.size() : end + 1;
  }
  return rows;
}

class RunTest : public ::testing::Test {
 protected:
  RunTest() : fake_(fake::FakeService::Options{kKey, kSecret}) {}

  // Each call rewrites input.csv; the default zone UTC makes success times end in "Z".
  Outcome RunOn(const std::string& csv, const std::string& tz = "UTC") {
    const std::string path = dir_.Write("input.csv", csv);
    return RunProgram(dir_, Answers(kKey, kSecret, path), fake_, {.tz = tz, .caFile = ""});
  }

  fake::FakeService fake_;
  WorkDir dir_;
};

TEST_F(RunTest, CleanRun) {
  const Outcome run = RunOn(InputWith(30));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kAllPrompts);
  // The two batches are reported in the order they finish.
  Lines log = LogMessages(run.err);
  ASSERT_EQ(log.size(), 4u) << run.err;
  // The two batches can finish in either order, so the 5-pass line is swapped behind the 25-pass
  // line before the log is compared.
  if (log[1].find("succeeded: 5.") != std::string::npos) std::swap(log[1], log[2]);
  EXPECT_EQ(log, (Lines{"Item received. batch length: 2",
                        "Current batch records succeeded: 25. Current batch records failed: 0.",
                        "Current batch records succeeded: 5. Current batch records failed: 0.",
                        "Invalidating finished. Total records processed: 30."}))
      << run.err;

  const ResultRows rows = ParseResult(dir_.Read("result.csv"));
  EXPECT_TRUE(rows.headerOk);
  std::set<std::string> ids(rows.ids.begin(), rows.ids.end());
  ASSERT_EQ(rows.ids.size(), 30u);
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_EQ(*ids.begin(), Id(0));
  EXPECT_EQ(*ids.rbegin(), Id(29));
  // A success row is Yes, a UTC time to the second, and an empty error field.
  const std::regex successRow(R"(Yes,\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z,)");
  for (const std::string& rest : rows.rest) EXPECT_TRUE(std::regex_match(rest, successRow)) << rest;

  // Two batch requests, each a bare array of the updates, signed.
  const std::vector<fake::Request> got = fake_.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const fake::Request& r : got) {
    EXPECT_EQ(r.target, "/v3/passesBatch");
    // The test expects nullopt from CheckToken for each request.
    EXPECT_EQ(fake_.CheckToken(r), std::nullopt);
  }
}

// The batch holding Id(0) is answered 300 ms late, so the batch of passes 25 to 29 finishes first
// and its rows and counts come first.
TEST_F(RunTest, ResultsAreTakenAsTheyArrive) {
  // The first batch answers long after the second: the second's rows and
  // counts come first.
  fake_.SetHandler([this](const fake::Request& request) {
    Reply reply = fake_.ServeLikeTheService(request);
    if (request.body.find(Id(0)) != std::string::npos) reply.delay = std::chrono::milliseconds(300);
    return reply;
  });
  const Outcome run = RunOn(InputWith(30));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LogMessages(run.err),
            (Lines{"Item received. batch length: 2",
                   "Current batch records succeeded: 5. Current batch records failed: 0.",
                   "Current batch records succeeded: 25. Current batch records failed: 0.",
                   "Invalidating finished. Total records processed: 30."}))
      << run.err;
  Lines expected;
  for (int i = 25; i < 30; ++i) expected.push_back(Id(i));
  for (int i = 0; i < 25; ++i) expected.push_back(Id(i));
  EXPECT_EQ(ParseResult(dir_.Read("result.csv")).ids, expected);
}

// 600 passes make 24 batches of 25; a payload is ten batches or 250 passes, so passes 500 to 599
// make a last payload of four batches.
TEST_F(RunTest, PayloadsNeverOverlap) {
  // 24 batches: payloads of ten, ten and four. Every answer takes a while;
  // no batch of a payload may go out before every answer of the one before
  // has come.
  constexpr auto kAnswerAfter = std::chrono::milliseconds(20);
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> arrivals;  // guarded by mu
  fake_.SetHandler([&, this](const fake::Request& request) {
    // The 6 added bytes skip the "id":" marker; the first id in the body is the batch's first
    // pass.
    const std::size_t at = request.body.find("\"id\":\"") + 6;
    // Skipping the four-letter prefix leaves the 10 digits of the pass number; dividing by 250
    // gives its payload, e.g. pass 275 is in payload 1.
    const int firstPass = std::stoi(request.body.substr(at + 4, 10));
    {
      // The handler may run on several connections at once, so arrivals is only touched under mu.
      std::lock_guard lock(mu);
      arrivals.emplace_back(std::chrono::steady_clock::now(), firstPass / 250);
    }
    Reply reply = fake_.ServeLikeTheService(request);
    reply.delay = kAnswerAfter;
    return reply;
  });
  const Outcome run = RunOn(InputWith(600));
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<int, std::vector<std::chrono::steady_clock::time_point>> byPayload;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(arrivals.size(), 24u);
    for (const auto& [when, payload] : arrivals) byPayload[payload].push_back(when);
  }
  ASSERT_EQ(byPayload.size(), 3u);
  EXPECT_EQ(byPayload[0].size(), 10u);
  EXPECT_EQ(byPayload[1].size(), 10u);
  EXPECT_EQ(byPayload[2].size(), 4u);
  for (int p = 0; p + 1 < 3; ++p) {
    const auto lastOfThis = *std::max_element(byPayload[p].begin(), byPayload[p].end());
    const auto firstOfNext = *std::min_element(byPayload[p + 1].begin(), byPayload[p + 1].end());
    // Each answer waits 20 ms, so if the next payload waits for every answer of this one, its
    // first request arrives at least 20 ms after this payload's last one.
    EXPECT_GE(firstOfNext - lastOfThis, kAnswerAfter) << "payload " << p + 1;
  }
}

TEST_F(RunTest, SuccessTimesCarryTheLocalOffset) {
  // In a POSIX zone string the offset counts west of UTC, so "XYZ-05:30" is five and a half hours
  // ahead and times must end in "+05:30".
  const Outcome run = RunOn(InputWith(1), "XYZ-05:30");
  ASSERT_EQ(run.status, 0) << run.err;
  const ResultRows rows = ParseResult(dir_.Read("result.csv"));
  ASSERT_EQ(rows.rest.size(), 1u);
  EXPECT_TRUE(std::regex_match(rows.rest[0],
                               std::regex(R"(Yes,\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+05:30,)")))
      << rows.rest[0];
}

TEST_F(RunTest, FailingPassesAreWrittenWithTheirErrors) {
  // The message holds a comma, quotes and a line break, so the error field must be quoted with its
  // quotes doubled.
  fake_.FailPass(Id(3), 422, "Unprocessable Entity", "cannot, \"now\"\nlater");
  const Outcome run = RunOn(InputWith(4));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LogMessages(run.err),
            (Lines{"Item received. batch length: 1",
                   "batch update failed 1 out of 4 passes. Check log for details",
                   "Current batch records succeeded: 3. Current batch records failed: 1.",
                   "Invalidating finished. Total records processed: 4."}))
      << run.err;
  const std::string result = dir_.Read("result.csv");
  const std::string failureRow =
      Id(3) + ",No,,\"422 Unprocessable Entity: cannot, \"\"now\"\"\nlater\"\n";
  // The failure row is compared as the file's tail and cut off before ParseResult, which cannot
  // handle its quoted line break.
  ASSERT_GE(result.size(), failureRow.size());
  EXPECT_EQ(result.substr(result.size() - failureRow.size()), failureRow) << result;
  const ResultRows rows = ParseResult(result.substr(0, result.size() - failureRow.size()));
  EXPECT_EQ(rows.ids, (Lines{Id(0), Id(1), Id(2)}));
}

// When the very first answer is a refusal, result.csv is left existing but empty, without even the
// header.
TEST_F(RunTest, UnauthorizedAsTheFirstResultLeavesAnEmptyFile) {
  fake_.SetHandler([](const fake::Request&) {
    return Reply::Json(401, "Unauthorized", R"({"error":"invalid key"})");
  });
  const Outcome run = RunOn(InputWith(3));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(LogMessages(run.err), (Lines{"Item received. batch length: 1",
                                         "Error processing CSV: 401 Unauthorized: invalid key"}))
      << run.err;
  EXPECT_TRUE(dir_.Exists("result.csv"));
  EXPECT_EQ(dir_.Read("result.csv"), "");
}

TEST_F(RunTest, UnauthorizedAsALaterResultKeepsEarlierRows) {
  // The batch holding the 26th pass is refused, after the first is answered.
  fake_.SetHandler([this](const fake::Request& request) {
    // Id(25) is the first pass of the second batch; its 300 ms delay lets the first batch's 25
    // rows be written before the refusal ends the run.
    if (request.body.find(Id(25)) != std::string::npos) {
      Reply refused = Reply::Json(401, "Unauthorized", "{}");
      refused.delay = std::chrono::milliseconds(300);
      return refused;
    }
    return fake_.ServeLikeTheService(request);
  });
  const Outcome run = RunOn(InputWith(30));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(LogMessages(run.err),
            (Lines{"Item received. batch length: 2",
                   "Current batch records succeeded: 25. Current batch records failed: 0.",
                   "Error processing CSV: 401 Unauthorized: "}))
      << run.err;
  const ResultRows rows = ParseResult(dir_.Read("result.csv"));
  EXPECT_TRUE(rows.headerOk);
  EXPECT_EQ(rows.ids.size(), 25u);
}

// The service refuses a whole batch for one pass it does not know: the batch
// goes pass by pass, so the others are done and the missing one is named.
TEST_F(RunTest, MissingRecordFallsBackAndNamesThePass) {
  fake_.FailPass(Id(0), 404, "Not Found", "Record is not found");
  // Only the batch target is refused; single-pass requests go to the usual handling, where Id(0)
  // is set to fail with 404.
  fake_.SetHandler([this](const fake::Request& request) {
    if (request.target == "/v3/passesBatch") {
      return Reply::Json(404, "Not Found", R"({"error":"Record is not found"})");
    }
    return fake_.ServeLikeTheService(request);
  });
  const Outcome run = RunOn(InputWith(2));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LogMessages(run.err),
            (Lines{"Item received. batch length: 1",
                   "batch update failed 1 out of 2 passes. Check log for details",
                   "Current batch records succeeded: 1. Current batch records failed: 1.",
                   "Invalidating finished. Total records processed: 2."}))
      << run.err;
  const ResultRows rows = ParseResult(dir_.Read("result.csv"));
  // Id(1) succeeds on its own request and its row comes first; Id(0) fails, gets a "No" row and is
  // the only pass left in remaining.csv.
  EXPECT_EQ(rows.ids, (Lines{Id(1), Id(0)}));
  ASSERT_EQ(rows.rest.size(), 2u);
  EXPECT_EQ(rows.rest[1], "No,,404 Not Found: Record is not found");
  EXPECT_EQ(dir_.Read("remaining.csv"), "Pass ID\n" + Id(0) + "\n");
  EXPECT_EQ(fake_.requests().size(), 3u);  // the batch, then one per pass
}

// Rows that are not passes are said in the log, not only on a terminal: a
// file saved with a byte-order mark and CR LF ends, two of its ids padded.
TEST_F(RunTest, SkippedRowsAreSaidInTheLog) {
  // The byte-order mark and CR LF ends must not spoil the header or the ids; the leading blank on
  // Id(0) and trailing blank on Id(2) make those fields 15 bytes, so only Id(1) is sent.
  const Outcome run = RunOn("\xEF\xBB\xBFPass ID,Name\r\n " + Id(0) + ",a\r\n" + Id(1) + ",b\r\n" +
                            Id(2) + " ,c\r\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LogMessages(run.err),
            (Lines{"Item received. batch length: 1",
                   "Current batch records succeeded: 1. Current batch records failed: 0.",
                   "Skipped 2 input rows whose first field is not 14 bytes long, as a pass id is "
                   "(blanks and quotes count): not sent, and not in remaining.csv",
                   "Invalidating finished. Total records processed: 1."}))
      << run.err;
  EXPECT_EQ(dir_.Read("remaining.csv"), "Pass ID\n");
}

TEST_F(RunTest, ExactMultipleOfAPayloadFinishesNormally) {
  // 250 passes fill exactly one payload of ten batches; the log is one "Item received" line, ten
  // batch lines, a total line and the closing line, 13 in all.
  const Outcome run = RunOn(InputWith(250));
  EXPECT_EQ(run.status, 0) << run.err;
  const Lines log = LogMessages(run.err);
  ASSERT_EQ(log.size(), 13u) << run.err;
  EXPECT_EQ(log[0], "Item received. batch length: 10");
  EXPECT_EQ(log[11], "Total records processed: 250.");
  EXPECT_EQ(log[12], "Invalidating finished. Total records processed: 250.");
  EXPECT_EQ(ParseResult(dir_.Read("result.csv")).ids.size(), 250u);
}

TEST_F(RunTest, InputFailures) {
  struct Case {
    const char* name;
    std::string path;
    std::string message;
    // Only the empty file gets past the checks on opening and reading, so only it empties
    // result.csv, after keeping a backup.
    bool emptiesResult;  // the run got past its checks
  };
  dir_.Write("empty.csv", "");
  ::mkdir((dir_.path() + "/folder.csv").c_str(), 0755);
  dir_.Write("locked.csv", InputWith(3));
  ::chmod((dir_.path() + "/locked.csv").c_str(), 0);
  std::vector<Case> cases = {
      {"missing file", dir_.path() + "/none.csv",
       "Error occured while reading from CSV: open " + dir_.path() +
           "/none.csv: no such file or directory",
       false},
      {"directory", dir_.path() + "/folder.csv",
       "Error occured while reading from CSV: read " + dir_.path() + "/folder.csv: is a directory",
       false},
      {"empty file", dir_.path() + "/empty.csv", "Error processing CSV: Batch size is 0", true},
      {"relative path, no file", ".csv",
       "Error occured while reading from CSV: open .csv: no such file or directory", false},
  };
  if (::geteuid() != 0) {  // root reads a file of mode 0 all the same
    cases.push_back({"no permission", dir_.path() + "/locked.csv",
                     "Error occured while reading from CSV: open " + dir_.path() +
                         "/locked.csv: permission denied",
                     false});
  }
  // The record of an earlier run survives a path that cannot be read.
  const std::string previous = std::string(kHeader) + "ABC00000000001,Yes,2026-12-15T09:30:00Z,\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("result.csv", previous);
    const Outcome run = RunProgram(dir_, Answers(kKey, kSecret, c.path), fake_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kAllPrompts);
    // A run that empties result.csv keeps its earlier content first.
    const Lines expected =
        c.emptiesResult
            ? Lines{"The last record in result.csv is kept as result.csv.~1~.", c.message}
            : Lines{c.message};
    EXPECT_EQ(LogMessages(run.err), expected) << run.err;
    EXPECT_EQ(dir_.Read("result.csv"), c.emptiesResult ? "" : previous);
    if (c.emptiesResult) {
      EXPECT_EQ(dir_.Read("result.csv.~1~"), previous);
    }
  }
  // With no earlier record, a failed input leaves no result.csv behind.
  ::unlink((dir_.path() + "/result.csv").c_str());
  // result.csv was just removed, so this checks that a failed input does not create one, and no
  // case sent a request.
  const Outcome run = RunProgram(dir_, Answers(kKey, kSecret, dir_.path() + "/none.csv"), fake_);
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(dir_.Exists("result.csv"));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(RunTest, ResultFileAsInputIsLeftUntouched) {
  const std::string previous = std::string(kHeader) + Id(1) + ",No,,\"500 oops\"\n";
  dir_.Write("result.csv", previous);
  // The same file named by absolute, bare and dot-relative paths must all be recognised as
  // result.csv and refused before it is touched.
  for (const std::string& path :
       {dir_.path() + "/result.csv", std::string("result.csv"), std::string("./result.csv")}) {
    SCOPED_TRACE(path);
    const Outcome run = RunProgram(dir_, Answers(kKey, kSecret, path), fake_);
    EXPECT_EQ(run.status, 1);
    const Lines log = LogMessages(run.err);
    ASSERT_EQ(log.size(), 1u) << run.err;
    EXPECT_EQ(log[0].rfind("Error occured while reading from CSV: ", 0), 0u) << log[0];
    EXPECT_NE(log[0].find(path), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(dir_.path() + "/result.csv"), std::string::npos) << log[0];
    EXPECT_EQ(dir_.Read("result.csv"), previous);
    EXPECT_EQ(dir_.LeftoverLists(), std::vector<std::string>{});
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(RunTest, ResultFileThatCannotBeCreated) {
  ::mkdir((dir_.path() + "/result.csv").c_str(), 0755);
  const Outcome run = RunOn(InputWith(3));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(LogMessages(run.err), Lines{"could not create results.csv for writing results"});
  EXPECT_EQ(dir_.LeftoverLists(), std::vector<std::string>{});
}

TEST_F(RunTest, StartupChecks) {
  struct Case {
    const char* name;
    std::string input;
    std::string prompts;  // what standard output shows
    std::string message;  // the fatal line
  };
  const std::string k = kKeyPrompt;
  const std::string ks = k + kSecretPrompt;
  const std::string suffix =
      "path to CSV file is not valid. Needs to end on .csv, and be the absolute path to a CSV";
  // Cases cover input ending before each answer, answers that are empty once CRs are removed, and
  // paths failing the case-sensitive ".csv" suffix check, including one with a trailing blank and
  // one shorter than the suffix.
  const std::vector<Case> cases = {
      {"closed at the key", "", k, "could not read API key"},
      {"key without line end", "key", k, "could not read API key"},
      {"closed at the secret", "key\n", ks, "could not read API Secret"},
      {"closed at the path", "key\nsecret\n", kAllPrompts, "could not read CSV path"},
      {"path without line end", "key\nsecret\n/tmp/x.csv", kAllPrompts, "could not read CSV path"},
      {"empty key", "\n", k, "Api Key cannot be empty"},
      {"key of CR only", "\r\n", k, "Api Key cannot be empty"},
      {"empty secret", "key\n\r\r\n", ks, "Api Secret cannot be empty"},
      {"empty path", "key\nsecret\n\n", kAllPrompts, "CSV Path cannot be empty"},
      {"upper-case suffix", "key\nsecret\n/tmp/x.CSV\n", kAllPrompts, suffix},
      {"no suffix", "key\nsecret\n/tmp/x.txt\n", kAllPrompts, suffix},
      {"shorter than the suffix", "key\nsecret\ncsv\n", kAllPrompts, suffix},
      {"suffix before a blank", "key\nsecret\n/tmp/x.csv \n", kAllPrompts, suffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = RunProgram(dir_, c.input, fake_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.prompts);
    EXPECT_EQ(LogMessages(run.err), Lines{c.message}) << run.err;
    // No startup failure gets as far as creating result.csv.
    EXPECT_FALSE(dir_.Exists("result.csv"));
  }
}

TEST_F(RunTest, AnswersKeepBlanksAndLoseEveryCR) {
  const std::string path = dir_.Write("input.csv", InputWith(1));
  // CRs anywhere in an answer are removed: the key and secret still match.
  Outcome run = RunProgram(dir_, "test-\rkey\r\ntest-secret\r\n" + path + "\r\n", fake_);
  EXPECT_EQ(run.status, 0) << run.err;

  // A blank is part of the key: the service refuses it.
  run = RunProgram(dir_, Answers(" test-key", kSecret, path), fake_);
  EXPECT_EQ(run.status, 1);
  const Lines log = LogMessages(run.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("Error processing CSV: 401 Unauthorized: ", 0), 0u) << run.err;
}

}  // namespace
}  // namespace tarnwell::e2e
