// Standard output and error through buffers of their own, written on each
// flush under one lock with the status line.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <streambuf>
#include <string>

#include "base/progress.h"
#include "platform/console.h"
#include "platform/flushed_buf.h"

namespace {

std::mutex console_mu;  // the streams' writes and the status line

// Whether a line stands on the terminal, for the signal handler, which may
// not take the lock.
volatile sig_atomic_t line_shown = 0;

// Ctrl-C or a polite kill: the line is erased, then the signal does what it
// would have done.
void EraseAndRaise(int sig) {
  if (line_shown) {
    const char erase[] = "\r\x1b[K";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, erase, sizeof erase - 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void EraseOnSignals() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    // A signal the caller ignores stays ignored.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction on {};
    on.sa_handler = EraseAndRaise;
    sigemptyset(&on.sa_mask);
    ::sigaction(sig, &on, nullptr);
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

class TerminalLine : public StatusLine {
 public:
  void Show(const std::string& text) override {
    std::lock_guard<std::mutex> lock(console_mu);
    // A slow terminal is never waited for: the line is drawn again later.
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
    shown_ = WriteAll(STDERR_FILENO, "\r" + text + "\x1b[K") || shown_;
    line_shown = shown_;
  }

  void Clear() override {
    std::lock_guard<std::mutex> lock(console_mu);
    ClearLocked();
  }

  int Width() override {
    winsize size{};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  }

  // Called under console_mu.
  void ClearLocked() {
    if (shown_) WriteAll(STDERR_FILENO, "\r\x1b[K");
    shown_ = false;
    line_shown = 0;
  }

 private:
  bool shown_ = false;
};

TerminalLine* Line() {
  static TerminalLine* line = [] {
    if (!DrawsStatusLine(std::getenv("LAUNCHER_PROGRESS"), std::getenv("TERM"),
                         ::isatty(STDERR_FILENO), /*posix=*/true)) {
      return static_cast<TerminalLine*>(nullptr);
    }
    EraseOnSignals();
    return new TerminalLine;
  }();
  return line;
}

// Collects text and writes it on each flush, the status line erased first.
class FdBuf : public FlushedBuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}
  ~FdBuf() override { sync(); }

 protected:
  bool WriteOut(const std::string& bytes) override {
    std::lock_guard<std::mutex> lock(console_mu);
    if (TerminalLine* line = Line()) line->ClearLocked();
    return WriteAll(fd_, bytes);
  }

 private:
  int fd_;
};

}  // namespace

std::ostream& StandardOutput() {
  static FdBuf buf(STDOUT_FILENO);
  static std::ostream out(&buf);
  return out;
}

std::ostream& StandardError() {
  static FdBuf buf(STDERR_FILENO);
  static std::ostream err(&buf);
  return err;
}

StatusLine* StatusLine::Default() { return Line(); }
