// Acknowledged passes and recorded rows.
#include "acknowledged.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <utility>

#include "csv_reader.h"

namespace tarnwell::e2e {
namespace {

// Reading stops at the first status that is not a row, so a malformed or failing input gives only
// the rows before it; `skipHeader` drops just the first row.
Rows ReadRowsFrom(int fd, const std::string& name, bool skipHeader) {
  Rows rows;
  CsvReader reader(fd, name);
  CsvRow row;
  bool header = skipHeader;
  while (reader.Next(&row) == CsvReader::Status::kRow) {
    if (!header) rows.push_back(row.fields);
    header = false;
  }
  return rows;
}

}  // namespace

Rows ReadRows(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  // A file that cannot be opened gives no rows, as an empty one does.
  if (fd < 0) return {};
  Rows rows = ReadRowsFrom(fd, path, true);
  ::close(fd);
  return rows;
}

Rows RowsOnStandardError(const std::string& err) {
  // Log lines are told apart by their leading date and time stamp; every other line is taken as
  // CSV.
  static const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string csv;
  bool inQuotes = false;  // a row's quoted field may hold line breaks
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    // Inside a quoted field, a line is kept even when it looks like a log line; a doubled quote
    // flips the state twice and leaves it unchanged.
    if (inQuotes || !std::regex_search(line, kLogLine)) {
      csv += line + "\n";
      for (char c : line) inQuotes ^= c == '"';
    }
    start = end + 1;
  }
  // The text is written to a temporary file so that the program's own CSV reader parses it,
  // exactly as it parses result.csv.
  std::FILE* file = std::tmpfile();
  std::fwrite(csv.data(), 1, csv.size(), file);
  std::fflush(file);
  ::lseek(fileno(file), 0, SEEK_SET);
  Rows rows = ReadRowsFrom(fileno(file), "stderr", false);
  // The header row comes along when the file never got it.
  std::erase_if(rows, [](const auto& row) { return !row.empty() && row[0] == "Pass ID"; });
  std::fclose(file);
  return rows;
}

AcknowledgingService::AcknowledgingService(fake::FakeService& fake, Spoiler spoil)
    : state_(std::make_shared<State>()) {
  state_->fake = &fake;
  state_->spoil = std::move(spoil);
  fake.SetHandler([state = state_](const fake::Request& request) {
    // Each request gets its own index in arrival order, for the spoiler to choose which answers to
    // spoil.
    const int n = state->count++;
    fake::Reply reply = state->fake->ServeLikeTheService(request);
    state->spoil(n, request, reply);
    // Only an answer that is still a 200 without a fault after spoiling counts as acknowledged.
    if (reply.status == 200 && reply.fault == fake::Reply::Fault::kNone) {
      state->Acknowledge(reply.body);
    }
    return reply;
  });
}

// A copy is returned under the lock, since handler threads may still be adding to the set.
std::multiset<std::string> AcknowledgingService::acknowledged() const {
  std::lock_guard lock(state_->mu);
  return state_->acknowledged;
}

void AcknowledgingService::State::Acknowledge(const std::string& body) {
  // Parsed without exceptions: a body that is not JSON is discarded, neither array nor object, so
  // it acknowledges nothing.
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  std::lock_guard lock(mu);
  if (reply.is_array()) {
    for (const auto& id : reply) acknowledged.insert(id.get<std::string>());
  } else if (reply.is_object() && reply.contains("id")) {
    acknowledged.insert(reply["id"].get<std::string>());
  }
}

void ExpectRowsMatch(const Rows& rows, const std::multiset<std::string>& acknowledged,
                     Answers answers) {
  const bool mayBeLost = answers == Answers::kMayBeLost;
  const std::set<std::string> acked(acknowledged.begin(), acknowledged.end());
  std::multiset<std::string> yes;
  std::multiset<std::string> withRow;
  for (const auto& row : rows) {
    // On a row of the wrong width the check stops here, as ASSERT returns from this function.
    ASSERT_EQ(row.size(), 4u);
    withRow.insert(row[0]);
    if (row[1] == "Yes") {
      yes.insert(row[0]);
      if (mayBeLost) {
        EXPECT_TRUE(acked.count(row[0])) << row[0] << " has a Yes row the service never gave";
      }
    } else {
      EXPECT_EQ(row[1], "No");
      if (!mayBeLost) {
        EXPECT_FALSE(acked.count(row[0]))
            << row[0] << " was acknowledged but reported failed: " << row[3];
      }
      EXPECT_FALSE(row[3].empty());
    }
  }
  if (mayBeLost) {
    for (const std::string& id : acked) {
      EXPECT_EQ(withRow.count(id), 1u) << id << " was acknowledged: it has one row";
    }
  } else {
    // Comparing sets and then sizes catches a pass with two Yes rows: Yes rows {A, A} against
    // acknowledged {A} give equal sets, but sizes 2 and 1.
    EXPECT_EQ(std::set<std::string>(yes.begin(), yes.end()), acked);
    EXPECT_EQ(yes.size(), acked.size()) << "a pass has two success rows";
  }
}

}  // namespace tarnwell::e2e
