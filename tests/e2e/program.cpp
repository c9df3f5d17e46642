// Child-process runs of the program under test.
#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace tarnwell::e2e {
namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which is what
// `WorkDir::Read` promises for a missing name.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

WorkDir::WorkDir() {
  char pattern[] = "/tmp/tarnwell-e2e-XXXXXX";
  // `mkdtemp` fills in the X's in `pattern` itself and returns that buffer, so the name is copied
  // into `path_` before the array goes out of scope.
  path_ = ::mkdtemp(pattern);
}

WorkDir::~WorkDir() {
  // The `chmod` comes first so that directories a test left without write or search permission can
  // still be emptied by `rm -rf`; the command's exit code is ignored.
  const std::string command = "chmod -R u+rwx '" + path_ + "' && rm -rf '" + path_ + "'";
  [[maybe_unused]] const int rc = std::system(command.c_str());
}

// Lists only the names of entries directly in the directory that begin with ".remaining.csv.", so
// an empty vector means no run left such a list behind.
std::vector<std::string> WorkDir::LeftoverLists() const {
  std::vector<std::string> names;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(path_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".remaining.csv.")) names.push_back(name);
  }
  return names;
}

std::string WorkDir::Write(const std::string& name, const std::string& content) const {
  std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

std::string WorkDir::Read(const std::string& name) const { return Slurp(path_ + "/" + name); }

bool WorkDir::Exists(const std::string& name) const {
  struct stat st = {};
  // Any entry that `stat` can reach counts, whether a file, a directory or a symlink to an
  // existing target.
  return ::stat((path_ + "/" + name).c_str(), &st) == 0;
}

Child::Child(const WorkDir& dir, const std::string& input, const fake::FakeService& fake,
             const Launch& launch)
    : Child(dir.path(), dir.path(), input, fake, launch) {}

Child::Child(const std::string& cwd, const std::string& filesDir, const std::string& input,
             const fake::FakeService& fake, const Launch& launch)
    : files_(filesDir), timeLimit_(launch.timeLimit), ownGroup_(launch.ownProcessGroup) {
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a child of a threaded process.
  const std::string stdinPath = filesDir + "/.stdin";
  const std::string stdoutPath = filesDir + "/.stdout";
  const std::string stderrPath = filesDir + "/.stderr";
  std::ofstream(stdinPath, std::ios::binary) << input;
  std::vector<std::string> env = ChildEnvironment(fake, launch);
  std::vector<char*> envp = ExecArray(env);
  // `argv` holds the `through` words first and the program's path last, so `argv[0]` is the
  // wrapper when one is given and the program otherwise.
  char program[] = TARNWELL_TESTBUILD;
  std::vector<std::string> args = launch.through;
  args.push_back(program);
  // The pointers in `argv` and `envp` point into `args` and `env`, which live until the
  // constructor returns; the child uses them before that, in `execve`.
  std::vector<char*> argv = ExecArray(args);

  int brokenPipe[2] = {-1, -1};
  // If the pipe cannot be made, nothing is forked and `pid_` stays -1, so the destructor kills
  // nothing.
  if (launch.stderrTo == Launch::StdErr::kBrokenPipe && ::pipe(brokenPipe) != 0) return;
  std::vector<std::pair<int, rlimit>> limits;
  limits.reserve(launch.limits.size());
  for (const auto& [resource, value] : launch.limits) {
    // Soft and hard limits are both set to the value, so the program cannot raise its soft limit
    // back up.
    limits.emplace_back(resource, rlimit{value, value});
  }

  pid_ = ::fork();
  if (pid_ == 0) {
    const int in = ::open(stdinPath.c_str(), O_RDONLY);
    const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = launch.stderrTo == Launch::StdErr::kBrokenPipe
                        ? brokenPipe[1]
                        : ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Failing to set up the streams or the directory ends the child with 127, the same status as a
    // failed `execve`.
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // With `kClosed` the file is still opened and duplicated, and then descriptor 2 is closed, so
    // the program starts with no standard error at all.
    if (launch.stderrTo == Launch::StdErr::kClosed) ::close(2);
    if (launch.stderrTo == Launch::StdErr::kBrokenPipe) ::close(brokenPipe[0]);
    // Closes every inherited descriptor from 3 to 1023, including the just-opened `in`, `out` and
    // `err`, so the program sees only descriptors 0 to 2 and none of the test process's sockets or
    // files.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    for (const auto& [resource, limit] : limits) {
      // Exit 126 tells a failed `setrlimit` apart from the 127 of a failed `open` or `exec`.
      if (::setrlimit(static_cast<decltype(RLIMIT_NOFILE)>(resource), &limit) != 0) ::_exit(126);
    }
    // A signal set to SIG_IGN stays ignored across `execve`, so the program starts with it
    // ignored.
    for (const int sig : launch.ignored) ::signal(sig, SIG_IGN);
    // With `setpgid(0, 0)` the child's group id equals its pid, which is what `kill(-pid_)` in
    // `SignalGroup` and in the destructor rely on.
    if (launch.ownProcessGroup) ::setpgid(0, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The reader goes at once: every write to the pipe fails.
  if (brokenPipe[0] >= 0) {
    ::close(brokenPipe[0]);
    ::close(brokenPipe[1]);
  }
}

Child::~Child() {
  // Kills the program and reaps it so that no zombie is left behind; the outcome is thrown away.
  if (!waited_ && pid_ > 0) {
    ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
    Wait();
  }
}

void Child::Signal(int sig) const { ::kill(pid_, sig); }

// The negative pid addresses a process group, and a group with this id exists only when the child
// was launched with `ownProcessGroup`.
void Child::SignalGroup(int sig) const { ::kill(-pid_, sig); }

// The file is read while the program may still be writing, so the text can end in the middle of a
// line.
std::string Child::OutputSoFar() const { return Slurp(files_ + "/.stdout"); }

int WaitForChild(int pid, std::chrono::seconds limit, bool group, rusage* usage, bool* timedOut) {
  int wstatus = 0;
  *timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // `wait4` with WNOHANG returns 0 while the child is still running, so the loop polls every 2 ms
  // until the child ends or the deadline passes.
  while (::wait4(pid, &wstatus, WNOHANG, usage) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      *timedOut = true;
      ::kill(group ? -pid : pid, SIGKILL);
      ::wait4(pid, &wstatus, 0, usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return wstatus;
}

Outcome Child::Wait() {
  rusage usage{};
  // A program that hangs fails its test instead of holding up the suite,
  // unless the test set a limit of its own and looks at the outcome itself.
  constexpr auto kDefaultLimit = std::chrono::seconds(240);
  // A zero `timeLimit_` means the 240 s default applies.
  const auto limit = timeLimit_.count() > 0 ? timeLimit_ : kDefaultLimit;
  bool timedOut = false;
  const int wstatus = WaitForChild(pid_, limit, ownGroup_, &usage, &timedOut);
  // A timeout becomes a test failure only under the default limit; a test that set its own limit
  // is left to judge the outcome itself.
  if (timedOut && timeLimit_.count() == 0) {
    ADD_FAILURE() << "the program did not end within " << limit.count() << " s; killed";
  }
  waited_ = true;
  Outcome outcome;
  outcome.peakRssKiB = usage.ru_maxrss;
  outcome.killed = WIFSIGNALED(wstatus);
  outcome.coreDumped = WIFSIGNALED(wstatus) && WCOREDUMP(wstatus);
  // A signal turns into 128 plus its number, as a shell reports it; for example, SIGKILL (9) gives
  // 137.
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  outcome.out = Slurp(files_ + "/.stdout");
  outcome.err = Slurp(files_ + "/.stderr");
  // The stream files are removed once read, so the next run in the same directory starts without
  // them.
  for (const char* name : {"/.stdin", "/.stdout", "/.stderr"}) {
    ::unlink((files_ + name).c_str());
  }
  return outcome;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // `done` is checked before the deadline on each 5 ms turn, so a condition that already holds
  // returns true at once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Outcome RunProgram(const WorkDir& dir, const std::string& input, const fake::FakeService& fake,
                   const Launch& launch) {
  // `Wait` sets `waited_`, so destroying the temporary `Child` kills nothing.
  return Child(dir, input, fake, launch).Wait();
}

Outcome RunProgramIn(const std::string& cwd, const std::string& input,
                     const fake::FakeService& fake, const Launch& launch,
                     const std::string& filesDir) {
  return Child(cwd, filesDir, input, fake, launch).Wait();
}

// Forks on its own rather than through `Child`: the environment has only PATH and the sanitizers'
// settings, with no base URL or CA file, and the fixed 60 s limit always fails the test when it is
// reached.
Outcome RunShipped(const WorkDir& dir, const std::vector<std::string>& args,
                   const std::string& input) {
  const std::string stdinPath = dir.path() + "/.stdin";
  const std::string stdoutPath = dir.path() + "/.stdout";
  const std::string stderrPath = dir.path() + "/.stderr";
  std::ofstream(stdinPath, std::ios::binary) << input;
  std::vector<std::string> words = {TARNWELL_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = ExecArray(words);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  }
  std::vector<char*> envp = ExecArray(env);

  const int pid = ::fork();
  if (pid == 0) {
    const int in = ::open(stdinPath.c_str(), O_RDONLY);
    const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  rusage usage{};
  bool timedOut = false;
  const int wstatus = WaitForChild(pid, std::chrono::seconds(60), false, &usage, &timedOut);
  if (timedOut) ADD_FAILURE() << "the shipped program did not end within 60 s; killed";
  Outcome outcome;
  outcome.killed = WIFSIGNALED(wstatus);
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  outcome.out = Slurp(stdoutPath);
  outcome.err = Slurp(stderrPath);
  for (const std::string& file : {stdinPath, stdoutPath, stderrPath}) ::unlink(file.c_str());
  return outcome;
}

// Takes the strings by non-const reference because `data()` on a non-const string gives the
// `char*` that exec wants; the extra reserved slot is for the closing null.
std::vector<char*> ExecArray(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& w : words) pointers.push_back(w.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> ChildEnvironment(const fake::FakeService& fake, const Launch& launch) {
  std::vector<std::string> env = {
      "TARNWELL_TEST_BASE_URL=" + (launch.baseUrl.empty() ? fake.baseUrl() : launch.baseUrl),
      "TZ=" + launch.tz, "PATH=/usr/bin:/bin", "TERM=dumb"};
  // With `systemRoots`, no CA-file variable is set at all, so the only certificate settings are
  // those the test puts in `launch.env`.
  if (!launch.systemRoots) {
    env.push_back("TARNWELL_TEST_CA_FILE=" +
                  (launch.caFile.empty() ? fake.caFile() : launch.caFile));
  }
  // `launch.env` follows the fixed entries, and the sanitizers' settings come last.
  env.insert(env.end(), launch.env.begin(), launch.env.end());
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  }
  return env;
}

std::string PassId(std::string_view prefix, int i) {
  std::string digits = std::to_string(i);
  std::string id(prefix);
  // Pads with zeros up to 14 characters; for example, prefix "NET" and i = 7 give 10 zeros, making
  // "NET00000000007".
  id.append(14 - prefix.size() - digits.size(), '0');
  return id + digits;
}

std::string InputWith(std::string_view prefix, int n) {
  std::string content = "Pass ID,Holder\n";
  // With n = 0 the file holds only the header line.
  for (int i = 0; i < n; ++i) content += PassId(prefix, i) + ",someone\n";
  return content;
}

void AnswerSlowly(fake::FakeService& fake, std::chrono::milliseconds delay) {
  // The handler captures `fake` by reference and answers through `ServeLikeTheService`, so `fake`
  // must outlive the handler's use.
  fake.SetHandler([&fake, delay](const fake::Request& request) {
    fake::Reply reply = fake.ServeLikeTheService(request);
    reply.delay = delay;
    return reply;
  });
}

std::string Answers(const std::string& key, const std::string& secret, const std::string& path) {
  return key + "\n" + secret + "\n" + path + "\n";
}

std::vector<std::string> LogMessages(const std::string& err) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::size_t start = 0;
  // Splits on line feeds, and a final line feed adds no empty entry; an empty line in the middle
  // becomes "BAD PREFIX: ", and an empty `err` gives an empty vector.
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    std::smatch m;
    // `^` anchors the prefix at the start of each line: four digits, a slash, two digits, a slash,
    // two digits, a space, then HH:MM:SS and a space.
    if (std::regex_search(line, m, kPrefix)) {
      out.push_back(line.substr(static_cast<std::size_t>(m.length(0))));
    } else {
      out.push_back("BAD PREFIX: " + line);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace tarnwell::e2e
