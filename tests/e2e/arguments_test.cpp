// The shipped program's command line: --help and --version answer and exit;
// anything else is refused with the usage before the first question.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "program.h"

namespace tarnwell::e2e {
namespace {

// Answers that would start a run, should the program ever read them.
const std::string kTypedAhead = Answers("key", "secret", "passes.csv");

enum class Says { kHelp, kVersion, kUsageError };

struct Case {
  const char* name;
  std::vector<std::string> args;
  Says says;
};

// Failure messages show a case by its name rather than its contents.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Only --help, -h or --version given alone is accepted; a repeat, an extra argument or an empty
// one is a usage error.
const Case kCases[] = {
    {"Help", {"--help"}, Says::kHelp},
    {"Version", {"--version"}, Says::kVersion},
    {"ShortHelp", {"-h"}, Says::kHelp},
    {"RemainingWithoutInput", {"--remaining"}, Says::kUsageError},
    {"RemainingWithEmptyInput", {"--remaining", ""}, Says::kUsageError},
    {"RemainingWithMore", {"--remaining", "passes.csv", "more.csv"}, Says::kUsageError},
    {"UnknownOption", {"--verbose"}, Says::kUsageError},
    {"InputFileAsArgument", {"passes.csv"}, Says::kUsageError},
    {"EmptyArgument", {""}, Says::kUsageError},
    {"HelpWithMore", {"--help", "passes.csv"}, Says::kUsageError},
    {"VersionTwice", {"--version", "--version"}, Says::kUsageError},
};

class ArgumentsTest : public ::testing::TestWithParam<Case> {};

// The answers are typed ahead on standard input, so a program that asked anything would read them
// and start a run.
TEST_P(ArgumentsTest, AnswersBeforeAnyQuestion) {
  const Case& c = GetParam();
  WorkDir dir;
  const Outcome outcome = RunShipped(dir, c.args, kTypedAhead);
  // The help text comes from a run of its own, to compare against the end of each usage error.
  const std::string help = RunShipped(dir, {"--help"}, "").out;

  EXPECT_FALSE(outcome.killed);
  EXPECT_FALSE(dir.Exists("result.csv"));
  // No key prompt in the output shows that no question was asked.
  EXPECT_EQ(outcome.out.find(kKeyPrompt), std::string::npos) << outcome.out;
  switch (c.says) {
    case Says::kHelp:
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.err, "");
      EXPECT_TRUE(outcome.out.starts_with("Usage: tarnwell\n")) << outcome.out;
      // Help must name the credentials, both files, the --remaining option and the manual page.
      for (const char* needed : {"API key", "API secret", "result.csv", "remaining.csv",
                                 "--remaining", "man tarnwell"}) {
        EXPECT_NE(outcome.out.find(needed), std::string::npos) << needed;
      }
      break;
    case Says::kVersion:
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.out, std::string("tarnwell ") + TARNWELL_VERSION + "\n");
      break;
    case Says::kUsageError:
      // A usage error exits 2 with nothing on standard output; on standard error come a line
      // starting "tarnwell: ", a blank line, then the full help text.
      EXPECT_EQ(outcome.status, 2);
      EXPECT_EQ(outcome.out, "");
      EXPECT_TRUE(outcome.err.starts_with("tarnwell: ")) << outcome.err;
      EXPECT_TRUE(outcome.err.ends_with("\n\n" + help)) << outcome.err;
      break;
  }
}

// Each instance of the test is named by its case's name, which must consist of letters, digits and
// underscores only.
std::string CaseName(const ::testing::TestParamInfo<Case>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(CommandLine, ArgumentsTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace tarnwell::e2e
