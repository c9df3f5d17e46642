// The program on a pseudo-terminal, as an operator sees it: the secret is not
// echoed, and the next prompt starts on a line of its own.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "acknowledged.h"
#include "program.h"

namespace tarnwell::e2e {
namespace {

// A child process on the slave side of a pseudo-terminal: the program, or
// `command` (an interactive shell, say) with `extraEnv` added.
class Terminal {
 public:
  Terminal(const WorkDir& dir, const fake::FakeService& fake,
           std::vector<std::string> command = {TARNWELL_TESTBUILD},
           const std::vector<std::string>& extraEnv = {}) {
    env_ = ChildEnvironment(fake, {});
    env_.insert(env_.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp = ExecArray(env_);
    command_ = std::move(command);
    std::vector<char*> argv = ExecArray(command_);
    const std::string& cwd = dir.path();

    // The pseudo-terminal as POSIX makes one; the child takes its slave side
    // as the controlling terminal of a session of its own.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    const char* slave = master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0
                            ? ::ptsname(master_)
                            : nullptr;
    if (slave == nullptr) return;
    const std::string slavePath = slave;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int fd = ::open(slavePath.c_str(), O_RDWR);
      if (fd < 0) ::_exit(127);
      ::ioctl(fd, TIOCSCTTY, 0);  // BSDs; Linux made it the terminal on open
      for (int to = 0; to <= 2; ++to) ::dup2(fd, to);
      if (fd > 2) ::close(fd);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    Close();
  }

  // Closes the terminal, as a dropped SSH session or a closed window does.
  void Close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Waits for the process on the terminal to end; its status as a shell shows
  // it. One that has not ended within two minutes fails the test and is killed.
  int Wait() {
    rusage usage{};
    bool timedOut = false;
    const int wstatus = WaitForChild(pid_, std::chrono::seconds(120), false, &usage, &timedOut);
    if (timedOut) ADD_FAILURE() << "the process on the terminal did not end within 120 s; killed";
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return status_;
  }

  // Reads the screen until it holds `text` at or after offset `from`; false
  // if the program ends or 30 s pass first (a guard against hanging, not a
  // measurement).
  bool ReadUntil(const std::string& text, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (screen_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !ReadSome()) return false;
    }
    return true;
  }

  void Type(const std::string& keys) {
    [[maybe_unused]] const ssize_t n = ::write(master_, keys.data(), keys.size());
  }

  // Reads until the program closes the terminal, then waits for its status.
  int Finish() {
    while (ReadSome()) {
    }
    return Wait();
  }

  const std::string& screen() const { return screen_; }
  // Where the screen read so far ends, for a later ReadUntil.
  std::size_t Mark() const { return screen_.size(); }

  // Whether the terminal echoes what is typed (the master side reports the
  // settings of the pair).
  bool Echoes() const {
    termios settings{};
    return ::tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

 private:
  bool ReadSome() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the program has ended
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::vector<std::string> env_;
  std::vector<std::string> command_;
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string screen_;
};

TEST(TerminalTest, SecretIsNotEchoed) {
  fake::FakeService fake(fake::FakeService::Options{"visible-key", "hidden-secret"});
  WorkDir dir;
  const std::string path = dir.Write("input.csv", "Pass ID\nABCDEFGHIJKLMN\n");

  Terminal term(dir, fake);
  ASSERT_TRUE(term.ReadUntil(kKeyPrompt)) << term.screen();
  term.Type("visible-key\n");
  ASSERT_TRUE(term.ReadUntil(kSecretPrompt)) << term.screen();
  term.Type("hidden-secret\n");
  ASSERT_TRUE(term.ReadUntil(kPathPrompt)) << term.screen();
  term.Type(path + "\n");
  EXPECT_EQ(term.Finish(), 0) << term.screen();

  const std::string& screen = term.screen();
  EXPECT_NE(screen.find("visible-key"), std::string::npos);  // ordinary answers echo
  EXPECT_EQ(screen.find("hidden-secret"), std::string::npos) << screen;
  // Between the secret prompt and the next one only a line break shows.
  const std::size_t secret = screen.find(kSecretPrompt) + std::string(kSecretPrompt).size();
  EXPECT_EQ(screen.substr(secret, screen.find(kPathPrompt) - secret), "\r\n");
  EXPECT_NE(screen.find("Invalidating finished. Total records processed: 1."), std::string::npos);
}

TEST(TerminalTest, InterruptAtTheSecretRestoresEcho) {
  fake::FakeService fake;
  WorkDir dir;
  Terminal term(dir, fake);
  ASSERT_TRUE(term.ReadUntil(kKeyPrompt));
  term.Type("key\n");
  ASSERT_TRUE(term.ReadUntil(kSecretPrompt));
  term.Type("half-typed");
  ASSERT_FALSE(term.Echoes());
  term.Type("\x03");  // Ctrl-C
  EXPECT_EQ(term.Finish(), 128 + SIGINT);
  EXPECT_EQ(term.screen().find("half-typed"), std::string::npos);
  EXPECT_TRUE(term.Echoes());
}

TEST(TerminalTest, StatusLineKeepsLogLinesWholeAndLeavesTheScreenClean) {
  fake::FakeService fake;
  AnswerSlowly(fake, std::chrono::milliseconds(300));
  WorkDir dir;
  std::string csv = "id\n";
  for (int i = 0; i < 600; ++i) csv += "STATUS" + std::to_string(10000000 + i) + "\n";
  const std::string path = dir.Write("input.csv", csv);

  Terminal term(dir, fake);
  ASSERT_TRUE(term.ReadUntil(kKeyPrompt));
  term.Type("test-key\ntest-secret\n" + path + "\n");
  EXPECT_EQ(term.Finish(), 0) << term.screen();
  const std::string& screen = term.screen();

  // The status line was drawn, with its bar and counts.
  const std::string erase = "\r\x1b[K";
  EXPECT_NE(screen.find(" accepted  "), std::string::npos) << screen;
  EXPECT_NE(screen.find('%'), std::string::npos);

  // Every log line is whole on a line of its own: the status line is erased
  // before it and drawn again after it, never in the middle.
  static const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\r\x1b]*)\r\n)");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(screen.begin(), screen.end(), kLogLine), end; it != end; ++it) {
    messages.push_back((*it)[1]);
  }
  ASSERT_FALSE(messages.empty()) << screen;
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Item received. batch length: 10"), 2);
  EXPECT_EQ(messages.back(), "Invalidating finished. Total records processed: 600.");

  // The percentage counts rows written: it never goes down, and it shows 100
  // only after the last batch's rows, and then at its last drawing.
  static const std::regex kPercent(R"(\] +(\d+)%)");
  const std::size_t lastBatch = screen.rfind("Current batch records succeeded");
  ASSERT_NE(lastBatch, std::string::npos);
  std::vector<int> figures;
  for (std::sregex_iterator it(screen.begin(), screen.end(), kPercent), end; it != end; ++it) {
    const int figure = std::stoi((*it)[1]);
    if (static_cast<std::size_t>(it->position()) < lastBatch) {
      EXPECT_LT(figure, 100) << "drawn before the last batch's rows";
    }
    figures.push_back(figure);
  }
  ASSERT_FALSE(figures.empty());
  EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << screen;
  EXPECT_EQ(figures.back(), 100) << screen;

  // After the last drawing of the status line comes its erasure, then the
  // summary and nothing else.
  const std::size_t lastStatus = screen.rfind(" accepted  ");
  const std::size_t lastErase = screen.rfind(erase);
  EXPECT_GT(lastErase, lastStatus);
  const std::string tail = screen.substr(lastErase + erase.size());
  EXPECT_EQ(tail.find('\x1b'), std::string::npos) << tail;
  EXPECT_NE(tail.find("passes sent:           600"), std::string::npos) << tail;
  EXPECT_NE(tail.find("600 \"Yes\" (invalidated), 0 \"No\" (failed)"), std::string::npos) << tail;
  EXPECT_NE(tail.find(dir.path() + "/result.csv"), std::string::npos) << tail;
}

// An interactive shell with job control, its prompt "$ ", the program under
// test in $P.
Terminal InteractiveShell(const WorkDir& dir, const fake::FakeService& fake) {
  return Terminal(dir, fake, {"/bin/bash", "--norc", "--noprofile", "-i"},
                  {"PS1=$ ", std::string("P=") + TARNWELL_TESTBUILD});
}

// The program in the foreground of an interactive shell, and the terminal
// closed under both mid-run, as when an SSH session drops. The shell passes
// the hang-up on, and the kernel sends another when the shell exits: the run
// still finishes its batches in flight and records them, every time.
TEST(TerminalTest, ClosedUnderAnInteractiveShellTheRunRecordsItsBatches) {
  // The program outlives the shell, and comes back to this process to be reaped.
#if defined(__linux__)
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#else
  GTEST_SKIP() << "needs a subreaper (Linux's PR_SET_CHILD_SUBREAPER) to reap the program "
                  "once the shell is gone";
#endif
  fake::FakeService fake(fake::FakeService::Options{"test-key", "test-secret"});
  for (int round = 0; round < 10; ++round) {
    // Standard error on the terminal, as operators run it, or kept in a file
    // so that its last line can be read.
    const bool logToFile = round % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (logToFile ? ", log in a file" : ""));
    WorkDir dir;
    AcknowledgingService service(fake, [](int, const fake::Request&, fake::Reply& reply) {
      reply.delay = std::chrono::milliseconds(300);
    });
    fake.ClearRecords();
    const std::string path = dir.Write("in.csv", InputWith("HUP", 1000));
    {
      Terminal shell = InteractiveShell(dir, fake);
      ASSERT_TRUE(shell.ReadUntil("$ ")) << shell.screen();
      shell.Type(logToFile ? "\"$P\" 2>err.txt\n" : "\"$P\"\n");
      ASSERT_TRUE(shell.ReadUntil(kKeyPrompt)) << shell.screen();
      shell.Type("test-key\n");
      ASSERT_TRUE(shell.ReadUntil(kSecretPrompt)) << shell.screen();
      shell.Type("test-secret\n");
      ASSERT_TRUE(shell.ReadUntil(kPathPrompt)) << shell.screen();
      shell.Type(path + "\n");
      ASSERT_TRUE(WaitFor([&] { return fake.requests().size() >= 10; }));
      shell.Close();
      shell.Wait();  // the shell ends on the hang-up
    }
    // Then the program, once it ends.
    int wstatus = 0;
    ASSERT_TRUE(WaitFor([&] { return ::waitpid(-1, &wstatus, WNOHANG) > 0; }));
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGHUP) << wstatus;
    if (logToFile) {
      const std::vector<std::string> log = LogMessages(dir.Read("err.txt"));
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(),
                "Interrupted: stopped after the batches in flight. Total records processed: 250.");
    }
    ExpectRowsMatch(ReadRows(dir.path() + "/result.csv"), service.acknowledged());
    EXPECT_EQ(service.acknowledged().size(), 250u);
  }
}

// Ctrl-Z at the secret prompt gives the shell its terminal back as it was;
// after fg, echo is off again, and the secret typed then is not shown.
TEST(TerminalTest, CtrlZAndFgAtTheSecretKeepItHidden) {
  fake::FakeService fake(fake::FakeService::Options{"visible-key", "hidden-secret"});
  WorkDir dir;
  const std::string path = dir.Write("input.csv", "Pass ID\nABCDEFGHIJKLMN\n");
  Terminal shell = InteractiveShell(dir, fake);
  ASSERT_TRUE(shell.ReadUntil("$ ")) << shell.screen();
  shell.Type("\"$P\"\n");
  ASSERT_TRUE(shell.ReadUntil(kKeyPrompt)) << shell.screen();
  shell.Type("visible-key\n");
  ASSERT_TRUE(shell.ReadUntil(kSecretPrompt)) << shell.screen();
  ASSERT_TRUE(WaitFor([&] { return !shell.Echoes(); }));
  std::size_t mark = shell.Mark();
  shell.Type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(shell.ReadUntil("Stopped", mark)) << shell.screen();
  ASSERT_TRUE(shell.ReadUntil("$ ", mark)) << shell.screen();

  mark = shell.Mark();
  shell.Type("fg\n");
  ASSERT_TRUE(shell.ReadUntil("$P", mark)) << shell.screen();  // the job's command line
  ASSERT_TRUE(WaitFor([&] { return !shell.Echoes(); })) << "echo stayed on after fg";
  shell.Type("hidden-secret\n");
  ASSERT_TRUE(shell.ReadUntil(kPathPrompt, mark)) << shell.screen();
  mark = shell.Mark();
  shell.Type(path + "\n");
  ASSERT_TRUE(shell.ReadUntil("$ ", mark)) << shell.screen();
  shell.Type("exit\n");
  shell.Finish();

  EXPECT_EQ(shell.screen().find("hidden-secret"), std::string::npos) << shell.screen();
  EXPECT_NE(shell.screen().find("Invalidating finished. Total records processed: 1."),
            std::string::npos)
      << shell.screen();
}

}  // namespace
}  // namespace tarnwell::e2e
