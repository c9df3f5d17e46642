// Start-up: the three prompts and their checks.
#include "startup.h"

#include <termios.h>
#include <unistd.h>

#include <signal.h>
#include <algorithm>
#include <cerrno>

#include <iterator>
#include <string>
#include <string_view>

#include "dispatcher.h"
#include "file_io.h"
#include "interrupt.h"
#include "logger.h"
#include "process_setup.h"
#include "run_settings.h"

namespace tarnwell {

namespace {

constexpr std::string_view kCsvSuffix = ".csv";

// Reads lines through one 4096-byte buffer, so that answers that arrive
// together are split at their line ends. A line has no length limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Reads up to and including the next LF into *line, without the LF. False
  // when the input ends or fails first.
  bool ReadLine(std::string* line) {
    line->clear();
    for (;;) {
      const char* start = buffer_ + pos_;
      const char* end = buffer_ + end_;
      const char* lf = std::find(start, end, '\n');
      line->append(start, lf);
      if (lf != end) {
        pos_ = static_cast<std::size_t>(lf - buffer_) + 1;
        return true;
      }
      pos_ = end_ = 0;
      ssize_t n;
      do {
        n = ::read(fd_, buffer_, sizeof buffer_);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      end_ = static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  char buffer_[4096];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Terminal settings to put back if a signal ends or stops the process while
// the secret is typed with echo off.
int gEchoFd = -1;
termios gSavedTerminal;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void SetEcho(bool on) {
  termios settings = gSavedTerminal;
  if (!on) settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(gEchoFd, TCSANOW, &settings);
}

// Runs with the signal's own action already reset to the default, so the
// signal raised again ends or stops the process as it would have. A process
// stopped (Ctrl-Z) comes back here when it continues: the shell has put its
// own settings back meanwhile, so echo goes off again, and the handler with it.
extern "C" void RestoreEchoAndRaise(int sig) {
  const int savedErrno = errno;
  if (gEchoFd >= 0) SetEcho(true);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  if (sig == SIGTSTP) {
    struct sigaction action = {};
    action.sa_handler = RestoreEchoAndRaise;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    sigaction(SIGTSTP, &action, nullptr);
    if (gEchoFd >= 0) SetEcho(false);
  }
  errno = savedErrno;
}

// Turns echo off on `fd` while it lives, if `fd` is a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    termios settings{};
    if (!::isatty(fd) || tcgetattr(fd, &settings) != 0) return;
    gSavedTerminal = settings;
    gEchoFd = fd;
    struct sigaction action = {};
    action.sa_handler = RestoreEchoAndRaise;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      sigaction(kRestoringSignals[i], nullptr, &savedActions_[i]);
      // A signal the program was started to ignore (nohup) stays ignored.
      if (savedActions_[i].sa_handler == SIG_IGN) continue;
      sigaction(kRestoringSignals[i], &action, nullptr);
    }
    SetEcho(false);
    active_ = true;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (!active_) return;
    SetEcho(true);
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      sigaction(kRestoringSignals[i], &savedActions_[i], nullptr);
    }
    gEchoFd = -1;
  }
  bool active() const { return active_; }

 private:
  bool active_ = false;
  struct sigaction savedActions_[std::size(kRestoringSignals)]{};
};

struct Question {
  std::string_view prompt;
  std::string_view readFailure;
  std::string_view emptyAnswer;
};

constexpr Question kKeyQuestion{"Input your API Key: ", "could not read API key",
                                "Api Key cannot be empty"};
constexpr Question kSecretQuestion{"Input your API Secret: ", "could not read API Secret",
                                   "Api Secret cannot be empty"};
constexpr Question kPathQuestion{
    "Input the absolute path to your CSV file (i.e. /usr/local/my_folder/my_csv.csv): ",
    "could not read CSV path", "CSV Path cannot be empty"};

// Reads one answer; every CR in it is removed, nothing else.
std::string ReadAnswer(LineReader& reader, bool& ended) {
  std::string answer;
  ended = !reader.ReadLine(&answer);
  std::erase(answer, '\r');
  return answer;
}

std::string Ask(LineReader& reader, int in, int out, const Question& question, bool secret) {
  std::string answer;
  bool ended = false;
  if (secret) {
    // Echo goes off before the prompt shows, so nothing typed after it is seen.
    EchoOff echoOff(in);
    WriteAll(out, question.prompt);
    answer = ReadAnswer(reader, ended);
    // The typed line feed was not echoed: start the next prompt on a line of its own.
    if (echoOff.active()) WriteAll(out, "\n");
  } else {
    WriteAll(out, question.prompt);
    answer = ReadAnswer(reader, ended);
  }
  if (ended) Fatal(question.readFailure);
  if (answer.empty()) Fatal(question.emptyAnswer);
  return answer;
}

}  // namespace

int Run(int in, int out, const RunLimits& limits) {
  PrepareProcess();
  LineReader reader(in);
  RunSettings settings;
  settings.limits = limits;
  settings.apiKey = Ask(reader, in, out, kKeyQuestion, false);
  settings.apiSecret = Ask(reader, in, out, kSecretQuestion, true);
  settings.csvPath = Ask(reader, in, out, kPathQuestion, false);
  if (!settings.csvPath.ends_with(kCsvSuffix)) {
    Fatal("path to CSV file is not valid. Needs to end on .csv, and be the absolute path to a CSV");
  }
  if (!interrupt::Watch()) Fatal("could not start the run: no thread to watch for signals");
  RunEnd end;
  try {
    end = processCsv(settings);
  } catch (const std::exception&) {
    end = {RunEnd::OutOfMemory{}};
  }
  return Conclude(end);
}

}  // namespace tarnwell
