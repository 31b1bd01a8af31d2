#include "vornhost/history.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

HistoryWriter::HistoryWriter(std::string path, std::size_t record_size)
    : path_(std::move(path)), record_size_(record_size) {
  const std::filesystem::path directory = std::filesystem::path(path_).parent_path();
  std::error_code ignored;
  if (!directory.empty()) std::filesystem::create_directories(directory, ignored);
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  struct stat status {};
  if (fd_ < 0 || fstat(fd_, &status) != 0) {
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("history " + path_ + ": cannot open: " + reason);
  }
  // One file per device: a large site would push the links' sockets past
  // select()'s range, which libmodbus still waits with. The files go above it
  // when the descriptor limit allows.
  if (fd_ < FD_SETSIZE) {
    const int high = fcntl(fd_, F_DUPFD_CLOEXEC, FD_SETSIZE);
    if (high >= 0) {
      close(fd_);
      fd_ = high;
    }
  }
  size_ = status.st_size;
  const auto torn = static_cast<off_t>(size_ % static_cast<off_t>(record_size_));
  if (torn != 0) {
    if (ftruncate(fd_, size_ - torn) != 0) {
      const std::string reason = std::strerror(errno);
      close(fd_);
      throw std::runtime_error("history " + path_ + ": cannot cut a torn record: " + reason);
    }
    size_ -= torn;
    std::cerr << "history " << path_ << ": cut off a torn record of " << torn << " bytes at the end"
              << std::endl;
  }
}

HistoryWriter::~HistoryWriter() {
  close(fd_);
}

bool HistoryWriter::append(const unsigned char* record, std::size_t length) {
  if (length != record_size_) {
    std::cerr << "history " << path_ << ": a record of " << length << " bytes, not " << record_size_
              << ", is not stored" << std::endl;
    return false;
  }
  const ssize_t written = write(fd_, record, length);
  if (written == static_cast<ssize_t>(length)) {
    size_ += static_cast<off_t>(length);
    return true;
  }
  const std::string reason = written < 0 ? std::strerror(errno) : "the disk took only part of it";
  if (written > 0 && ftruncate(fd_, size_) != 0) {
    std::cerr << "history " << path_ << ": cannot undo a partial record: " << std::strerror(errno)
              << std::endl;
  }
  std::cerr << "history " << path_ << ": record not stored: " << reason << std::endl;
  return false;
}
