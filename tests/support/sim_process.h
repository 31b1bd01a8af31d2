#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

// Runs the unit simulator kr40-sim as a child process for a test: reads its
// ready line, talks to its console and, when done, stops it and waits for it,
// so that no process outlives the test. Every wait is bounded; a simulator
// that does not answer in time is a test failure (an exception), not a hang.
class SimProcess {
 public:
  static constexpr std::chrono::seconds kPatience{10};

  // command: the simulator's path, after the emulator and its arguments in a
  // cross build. With capture_errors the simulator's standard error is kept
  // for errors(); otherwise it goes to the test's own (keep it for short-lived
  // runs only).
  SimProcess(const std::vector<std::string>& command, const std::vector<std::string>& args,
             bool capture_errors = false) {
    int input[2], output[2], errors[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
        (capture_errors && pipe2(errors, O_CLOEXEC) != 0))
      throw std::runtime_error("cannot make pipes for kr40-sim");
    try {
      pid_ = start_child(command, args, input[0], output[1], capture_errors ? errors[1] : -1);
    } catch (const std::runtime_error&) {
      for (int fd : {input[0], input[1], output[0], output[1], errors[0], errors[1]})
        if (fd >= 0) ::close(fd);
      throw;
    }
    ::close(input[0]);
    ::close(output[1]);
    if (capture_errors) ::close(errors[1]);
    input_fd_ = input[1];
    output_fd_ = output[0];
    error_fd_ = errors[0];
  }

  ~SimProcess() {
    try {
      if (pid_ > 0) stop(SIGTERM);
    } catch (const std::exception&) {
      // stop() has killed it
    }
    for (int fd : {input_fd_, output_fd_, error_fd_})
      if (fd >= 0) ::close(fd);
  }

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Where masters reach it, from its ready line: "tcp:HOST:PORT" or "rtu:DEVICE".
  const std::string& where() {
    if (where_.empty()) {
      const std::string line = read_line();
      const std::string ready = "listening ";
      if (line.compare(0, ready.size(), ready) != 0)
        throw std::runtime_error("kr40-sim did not start: '" + line + "'");
      where_ = line.substr(ready.size());
    }
    return where_;
  }
  int tcp_port() { return std::stoi(where().substr(where().rfind(':') + 1)); }
  std::string rtu_device() { return where().substr(where().find(':') + 1); }

  // One console command and its one-line answer.
  std::string command(const std::string& line) {
    where();
    const std::string text = line + "\n";
    if (::write(input_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot write to kr40-sim");
    return read_line();
  }

  // End of input on the simulator's console.
  void close_console() {
    ::close(input_fd_);
    input_fd_ = -1;
  }

  // Sends the signal and returns how the simulator ended (see wait_exit).
  int stop(int signal = SIGTERM) {
    if (!exited_) ::kill(pid_, signal);
    return wait_exit();
  }

  // Waits for the simulator to end: its exit code, or 128 + the signal that
  // ended it. One that does not end in time is killed.
  int wait_exit() {
    if (!exited_) {
      exited_ = true;
      exit_code_ = reap_child(pid_, std::chrono::steady_clock::now() + kPatience, "kr40-sim");
    }
    return exit_code_;
  }

  // Closes the reading end of a captured standard error, as a reader that
  // goes away would: the simulator's next lines there fail with EPIPE.
  void close_errors() {
    if (error_fd_ < 0) return;
    ::close(error_fd_);
    error_fd_ = -1;
  }

  // What the simulator wrote to standard error, after it ended.
  std::string errors() {
    wait_exit();
    return drain(error_fd_);
  }

  // What it wrote to standard output and nobody read yet, after it ended.
  std::string output() {
    wait_exit();
    return buffered_ + drain(output_fd_);
  }

 private:
  std::string read_line() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const auto end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{output_fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0)
        throw std::runtime_error("kr40-sim did not answer in time");
      char chunk[512];
      const ssize_t got = ::read(output_fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw std::runtime_error("kr40-sim closed its output");
      buffered_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  static std::string drain(int fd) {
    std::string text;
    char chunk[512];
    ssize_t got;
    while (fd >= 0 && (got = ::read(fd, chunk, sizeof chunk)) > 0)
      text.append(chunk, static_cast<std::size_t>(got));
    return text;
  }

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int error_fd_ = -1;
  bool exited_ = false;
  int exit_code_ = 0;
  std::string buffered_;
  std::string where_;
};
