// The end of a run, as the operator reads it.
#include "run_end.h"

#include <string>
#include <utility>

#include "file_io.h"
#include "interrupt.h"
#include "logger.h"
#include "remaining.h"
#include "result_file.h"

namespace tarnwell {
namespace {

template <typename... Ways>
struct Overloaded : Ways... {
  using Ways::operator()...;
};
template <typename... Ways>
Overloaded(Ways...) -> Overloaded<Ways...>;

// What a way of ending says last, and when.
struct Words {
  enum When {
    kLogged,           // a log line; the summary follows; the run succeeded
    kAfterTheSummary,  // the summary, then this line ends the process
    kAtOnce,           // this line ends the process, with no summary
  };
  When when;
  std::string line;
};

Words WordsFor(const RunEnd& end) {
  const std::string handled = std::to_string(end.handled);
  constexpr char kProcessing[] = "Error processing CSV: ";
  return std::visit(
      Overloaded{
          [&](const RunEnd::Finished&) {
            return Words{Words::kLogged,
                         "Invalidating finished. Total records processed: " + handled + "."};
          },
          [&](const RunEnd::Interrupted&) {
            return Words{Words::kLogged,
                         "Interrupted: stopped after the batches in flight. Total records "
                         "processed: " +
                             handled + "."};
          },
          [&](const RunEnd::Refused& e) {
            return Words{Words::kAfterTheSummary, kProcessing + e.refusal.message};
          },
          [&](const RunEnd::ProxyRefused& e) {
            return Words{Words::kAfterTheSummary,
                         kProcessing +
                             std::string("the proxy, not the service, refused: it answered 407 "
                                         "and wants credentials (give them in the proxy's URL); "
                                         "no more passes were sent: ") +
                             e.refusal.message};
          },
          [&](const RunEnd::Unreachable& e) {
            return Words{Words::kAfterTheSummary,
                         kProcessing + ("the service could not be reached: " + e.failure.message)};
          },
          [&](const RunEnd::NoPasses&) {
            return Words{Words::kAfterTheSummary, kProcessing + std::string("Batch size is 0")};
          },
          [&](const RunEnd::InputFailed& e) {
            return Words{Words::kAtOnce, "Error occured while reading from CSV: " + e.message};
          },
          [&](const RunEnd::OutOfMemory&) {
            return Words{Words::kAtOnce, kProcessing + std::string("out of memory")};
          },
          [&](const RunEnd::WriteFailed& e) {
            return Words{Words::kAtOnce, e.fatal};
          },
          [&](const RunEnd::CannotStart& e) {
            return Words{Words::kAtOnce, e.fatal};
          },
      },
      end.way);
}

// Rows that were not sent are said at every end past the start, so that a
// log read without a terminal shows them too.
void LogSkippedRows() {
  const progress::SkippedRows skipped = progress::Skipped();
  if (skipped.rows == 0) return;
  Log("Skipped " + std::to_string(skipped.rows) +
      (skipped.rows == 1 ? " input row" : " input rows") + (skipped.whole ? "" : " of those read") +
      " whose first field is not 14 bytes long, as a pass id is (blanks and quotes count): "
      "not sent, and not in remaining.csv");
}

}  // namespace

int Conclude(const RunEnd& end) {
  if (!end.is<RunEnd::CannotStart>()) LogSkippedRows();
  const Words words = WordsFor(end);
  if (words.when == Words::kAtOnce) Fatal(words.line);
  if (words.when == Words::kLogged) Log(words.line);
  progress::EndRun();
  const std::string directory = CurrentDirectory() + "/";
  progress::PrintSummary(directory + kResultFile, directory + kRemainingFile);
  if (words.when == Words::kAfterTheSummary) Fatal(words.line);
  // Stopped by a signal, with every row written: the process ends by that
  // signal, so that a shell knows and stops a loop it runs.
  if (const int sig = interrupt::Received()) interrupt::DieOf(sig);
  return 0;
}

}  // namespace tarnwell
