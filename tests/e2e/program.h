// Runs the program under test as a child process against a loopback fake, as
// an operator would: answers on standard input, in a working directory of its
// own.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake/fake_service.h"

namespace tarnwell::e2e {

// Whether this test program runs under AddressSanitizer or ThreadSanitizer,
// which reserve address space and hold freed memory back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

struct Outcome {
  int status = -1;      // exit status, or 128 + signal
  bool killed = false;  // ended by a signal
  bool coreDumped = false;
  std::string out;      // standard output
  std::string err;      // standard error
  long peakRssKiB = 0;  // the most memory it held at once (ru_maxrss)
};

// A fresh working directory, removed afterwards.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;  // "" when missing
  bool Exists(const std::string& name) const;
  // The temporary lists of what remains that a run left behind: a run
  // writes one beside result.csv and renames or removes it at every end.
  std::vector<std::string> LeftoverLists() const;

 private:
  std::string path_;
};

struct Launch {
  std::string tz = "UTC";  // the local time zone
  std::string caFile;      // certificates to trust; the fake's own when empty
  // Where standard error goes: a file that Wait() reads, nowhere (the
  // descriptor closed), or a pipe whose reader has already gone.
  enum class StdErr { kFile, kClosed, kBrokenPipe };
  StdErr stderrTo = StdErr::kFile;
  // Resource limits (soft and hard) the program starts with: {RLIMIT_..., value}.
  std::vector<std::pair<int, unsigned long>> limits{};
  // Signals the program starts with ignored, as a shell leaves them for `cmd &`.
  std::vector<int> ignored{};
  // A command the program is started through, given the program's path as
  // its last argument: {"/usr/bin/nohup"}, or {"/bin/bash", "-c", script},
  // where the script finds the program in $0.
  std::vector<std::string> through{};
  // The child leads a process group of its own, which SignalGroup reaches.
  bool ownProcessGroup = false;
  // Settings added to the environment, each "NAME=value".
  std::vector<std::string> env{};
  // Trusts the system's roots (or those SSL_CERT_FILE and SSL_CERT_DIR name)
  // instead of a CA file.
  bool systemRoots = false;
  // The program is killed (SIGKILL) when it runs longer; zero for the
  // default limit, past which the test fails.
  std::chrono::seconds timeLimit{0};
  // Where the program looks for the service, when not at the fake.
  std::string baseUrl{};
};

// The program running in `dir` with `input` as its standard input, aimed at `fake`.
class Child {
 public:
  Child(const WorkDir& dir, const std::string& input, const fake::FakeService& fake,
        const Launch& launch = {});
  // The program running in the directory `cwd`, with its standard input,
  // output and error kept as files in `filesDir`.
  Child(const std::string& cwd, const std::string& filesDir, const std::string& input,
        const fake::FakeService& fake, const Launch& launch = {});
  ~Child();  // kills the program if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int sig) const;
  // The signal to every process of the child's group, as a terminal's Ctrl-C
  // reaches a shell and the program it waits for.
  void SignalGroup(int sig) const;
  // What the child has written to standard output so far.
  std::string OutputSoFar() const;
  Outcome Wait();

 private:
  std::string files_;
  std::chrono::seconds timeLimit_{0};
  int pid_ = -1;
  bool ownGroup_ = false;
  bool waited_ = false;
};

// Waits for the child `pid` to end, as waitpid does, for at most `limit`;
// then kills it (its process group too when `group`) and reaps it. Returns
// its wait status; *timedOut says whether it had to be killed.
int WaitForChild(int pid, std::chrono::seconds limit, bool group, rusage* usage, bool* timedOut);

// Waits until `done` holds; false when `limit` passes first (a guard against
// hanging, not a measurement).
bool WaitFor(const std::function<bool()>& done,
             std::chrono::seconds limit = std::chrono::seconds(60));

// Runs the program to its end.
Outcome RunProgram(const WorkDir& dir, const std::string& input, const fake::FakeService& fake,
                   const Launch& launch = {});

// Runs the program to its end in `cwd`, with its standard streams' files in
// `filesDir`.
Outcome RunProgramIn(const std::string& cwd, const std::string& input,
                     const fake::FakeService& fake, const Launch& launch,
                     const std::string& filesDir);

// Runs the shipped program (the one that is installed, aimed at the real
// service) in `dir` with `args` after its name and `input` as its standard
// input, to its end. For what it does before it asks anything.
Outcome RunShipped(const WorkDir& dir, const std::vector<std::string>& args,
                   const std::string& input);

// The environment of the program under test: aimed at `fake`, trusting
// `launch.caFile` (the fake's own CA when empty) unless `launch.systemRoots`,
// in time zone `launch.tz`, with `launch.env` and the sanitizers' settings.
std::vector<std::string> ChildEnvironment(const fake::FakeService& fake, const Launch& launch);

// The null-terminated array of pointers into `words` that exec takes for its
// arguments or environment; valid while `words` is alive and unchanged.
std::vector<char*> ExecArray(std::vector<std::string>& words);

// A 14-byte pass id: `prefix` (3 or 4 characters) and a zero-padded number.
std::string PassId(std::string_view prefix, int i);

// A CSV file with a header row and `n` rows of accepted ids.
std::string InputWith(std::string_view prefix, int n);

// Makes the fake answer like the service, each answer `delay` late.
void AnswerSlowly(fake::FakeService& fake, std::chrono::milliseconds delay);

// The answers to the three prompts, each followed by a line feed.
std::string Answers(const std::string& key, const std::string& secret, const std::string& path);

// Standard error without the date-and-time prefix of each line; a line
// without a well-formed prefix is kept whole and prefixed with "BAD PREFIX: ".
std::vector<std::string> LogMessages(const std::string& err);

// The credentials every test's fake accepts (its defaults).
inline constexpr char kKey[] = "test-key";
inline constexpr char kSecret[] = "test-secret";

inline constexpr char kKeyPrompt[] = "Input your API Key: ";
inline constexpr char kSecretPrompt[] = "Input your API Secret: ";
inline constexpr char kPathPrompt[] =
    "Input the absolute path to your CSV file (i.e. /usr/local/my_folder/my_csv.csv): ";
inline constexpr char kHeader[] = "Pass ID,Successful Invalidate,Invalidate Date,Error\n";

}  // namespace tarnwell::e2e
