#include "vornhost/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

#include "core/journal.h"

namespace {

int results_fd = STDOUT_FILENO;

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Lines for the journal without a priority of their own are information.
std::string with_priorities(std::string lines) {
  const std::string info = priority_prefix(Priority::info);
  if (info.empty()) return lines;
  std::string marked;
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = lines.find('\n', start) + 1;
    const std::string line = lines.substr(start, end - start);
    marked += (has_priority_prefix(line) ? "" : info) + line;
    start = end;
  }
  return marked;
}

// Standard error written by several threads at once: each thread's text
// goes out a whole line at a time, each line in one write, so that no line
// runs into another thread's (or the plug-in's, which shares the descriptor).
class WholeLines final : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    xsputn(&c, 1);
    return ch;
  }
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    Pending& pending = this_thread();
    pending.text.append(text, static_cast<std::size_t>(size));
    const std::size_t end = pending.text.rfind('\n');
    if (end != std::string::npos) {
      write_all(STDERR_FILENO, with_priorities(pending.text.substr(0, end + 1)));
      pending.text.erase(0, end + 1);
    }
    return size;
  }
  int sync() override { return 0; }  // a line goes out when it is whole

 private:
  struct Pending {
    std::string text;
    ~Pending() { write_all(STDERR_FILENO, text); }  // what a thread left unended
  };
  static Pending& this_thread() {
    thread_local Pending pending;
    return pending;
  }
};

}  // namespace

void write_errors_in_whole_lines() {
  // Never freed: std::cerr may be written until the very end of the program.
  static auto* const lines = new WholeLines;
  std::cerr.rdbuf(lines);
}

void route_plugin_output(const std::string& plugin_log) {
  std::cout.flush();
  std::fflush(stdout);
  int target = STDERR_FILENO;
  if (!plugin_log.empty()) {
    target = ::open(plugin_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    if (target < 0) {
      throw std::runtime_error("--plugin-log: cannot open " + plugin_log + ": " +
                               std::strerror(errno));
    }
  }
  const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const bool moved = kept >= 0 && ::dup2(target, STDOUT_FILENO) >= 0;
  const int error = errno;
  if (target != STDERR_FILENO) ::close(target);
  if (!moved) {
    if (kept >= 0) ::close(kept);
    throw std::runtime_error(std::string("cannot move the plug-in's output: ") +
                             std::strerror(error));
  }
  results_fd = kept;
}

bool write_result(std::string_view text) {
  return write_all(results_fd, text);
}

ReplacingFile::ReplacingFile(std::string path) : path_(std::move(path)) {
  const std::filesystem::path final_path(path_);
  const std::filesystem::path dir = final_path.parent_path();
  temporary_ = (dir / ("." + final_path.filename().string() + ".XXXXXX")).string();
  fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
  // mkostemp makes the file for its owner alone; the result is a file like
  // any other the program writes.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temporary_.c_str());
  }
}

bool ReplacingFile::write(std::string_view text) {
  return write_all(fd_, text);
}

void ReplacingFile::commit() {
  const auto failed = [&] {
    return std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
  };
  if (::fsync(fd_) != 0) throw failed();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    errno = error;
    throw failed();
  }
}
