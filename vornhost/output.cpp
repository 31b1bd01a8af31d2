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
#include <utility>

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

}  // namespace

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
