#pragma once

// A client that speaks to a server as a hostile or careless one would: bytes
// as the test writes them, from a chosen loopback address, read with a
// deadline.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

class RawConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to 127.0.0.1:port from `from` (any address of 127/8).
  explicit RawConnection(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      const int error = errno;
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error(std::string("cannot connect: ") + std::strerror(error));
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads until `done` holds for what came so far, the server closes, or the
  // patience ends; what came.
  std::string read_until(const std::function<bool(const std::string&)>& done,
                         std::chrono::seconds patience = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + patience;
    while (!done(received_) && !closed_) {
      if (!read_some(deadline)) break;
    }
    return received_;
  }

  // Whether the server closes the connection within the patience; what it
  // sends on the way is kept in received().
  bool closed_within(std::chrono::seconds patience) {
    read_until([](const std::string&) { return false; }, patience);
    return closed_;
  }

  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }
  int fd() const { return fd_; }

 private:
  bool read_some(Clock::time_point deadline) {
    // A deadline passed still looks once at what has come.
    const auto left = std::max<std::chrono::milliseconds>(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

// The status of the first answer in `response` ("HTTP/1.1 413 ..."), or 0.
inline int first_status(const std::string& response) {
  if (response.compare(0, 5, "HTTP/") != 0) return 0;
  const auto space = response.find(' ');
  return space == std::string::npos ? 0 : std::atoi(response.c_str() + space + 1);
}

// Whether the first answer in `response` has arrived whole (headers, and a
// body of its Content-Length).
inline bool whole_answer(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const auto length = response.find("Content-Length: ");
  if (length == std::string::npos || length > end) return true;
  return response.size() >= end + 4 + std::stoul(response.substr(length + 16));
}

// Whether `response` ends with the last chunk of a chunked body (one without
// trailers).
inline bool ends_chunked_body(const std::string& response) {
  constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
  return response.size() >= kLastChunk.size() &&
         response.compare(response.size() - kLastChunk.size(), kLastChunk.size(), kLastChunk) == 0;
}

// The process's resident memory, in bytes.
inline long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}
