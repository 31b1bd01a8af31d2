#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

// A program run by a test with its standard output and error kept. Every wait
// is bounded; the destructor kills a program still running and reaps it, so
// that no process outlives the test.
class Process {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPatience{15};

  // command: the program, after the emulator and its arguments in a cross build.
  Process(const std::vector<std::string>& command, const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make pipes");
    }
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
      pid_ = start_child(command, args, nothing, out[1], err[1]);
    } catch (const std::runtime_error&) {
      for (int fd : {nothing, out[0], out[1], err[0], err[1]}) ::close(fd);
      throw;
    }
    for (int fd : {nothing, out[1], err[1]}) ::close(fd);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  void signal(int number) {
    if (!exited_) ::kill(pid_, number);
  }

  // Reads the program's output until `done` holds for what its standard
  // error says so far; false when the deadline passes or the program ends
  // first.
  bool wait_for_errors(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    while (!done(err_)) {
      if (!read_some(deadline)) return done(err_);
    }
    return true;
  }

  // Waits for the program to end and returns its exit code, or 128 + the
  // signal that ended it. One that does not end in time is killed and
  // std::runtime_error thrown.
  int wait_exit(std::chrono::milliseconds patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    while (read_some(deadline)) {
    }
    if (!exited_) {
      exited_ = true;
      exit_code_ = reap_child(pid_, deadline, "the program");
    }
    return exit_code_;
  }

  // Closes the reading end of the program's standard error, as a logger
  // that goes away would: its next writes there fail with EPIPE.
  void close_errors() {
    if (err_fd_ < 0) return;
    ::close(err_fd_);
    err_fd_ = -1;
  }

  // False once the program has ended (reaped then, without waiting).
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exited_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Takes what either stream has; false once both are closed or at the deadline.
  bool read_some(Clock::time_point deadline) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    take(fds[0], out_fd_, out_);
    take(fds[1], err_fd_, err_);
    return true;
  }

  static void take(const pollfd& polled, int& fd, std::string& into) {
    if (fd < 0 || polled.revents == 0) return;
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      into.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  int exit_code_ = 0;
  std::string out_;
  std::string err_;
};

// Runs a program to its end.
struct Ran {
  int exit;
  std::string out;
  std::string err;
};
inline Ran run_to_end(const std::vector<std::string>& command,
                      const std::vector<std::string>& args) {
  Process process(command, args);
  const int exit = process.wait_exit();
  return {exit, process.out(), process.err()};
}
