#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpd/http_router.h"

// What one listener allows a client, each bound a number of its own. The
// defaults are the page's; the metrics take fewer connections and workers.
struct HttpLimits {
  unsigned connections = 64;             // open at once, all clients
  unsigned connections_per_client = 16;  // open at once from one address
  // The connection's memory pool: the request line, the headers and the
  // answer's headers must fit in it, or the server answers 414 or 431.
  std::size_t connection_memory = 32 * 1024;
  std::size_t max_headers = 64;             // header lines of one request
  std::size_t max_header_bytes = 8 * 1024;  // their names and values together
  std::size_t max_body = 4 * 1024;          // bytes, whatever the framing
  std::chrono::seconds request_time{10};    // a request whole, from the connection's start or
                                            // the answer before
  std::chrono::seconds idle_time{5};        // nothing sent or received on a connection
  std::chrono::seconds answer_time{30};     // an answer on its way out
  unsigned workers = 4;                     // handlers running at once
  std::size_t waiting = 32;                 // requests waiting for a worker; beyond: 503
};

struct HttpServerConfig {
  std::string host = "127.0.0.1";  // an address or a name of this machine
  int port = 0;                    // 0: any free port
  // Host header names accepted besides the listen address (and, on loopback,
  // "localhost"); any other Host is refused with 421.
  std::vector<std::string> allowed_hosts;
  HttpLimits limits;
  HttpFields default_headers;  // on every answer
  // Called about once a second from the server's own thread.
  std::function<void()> every_second;
};

// A bounded HTTP/1.1 server: one thread polls every connection, so that no
// idle or slow client holds a thread; handlers run on a few workers of its
// own while their connection waits, suspended. Binds in the constructor
// (std::runtime_error "cannot listen on HOST:PORT: why"), serves until
// destroyed.
class HttpServer {
 public:
  HttpServer(HttpServerConfig config, std::shared_ptr<const HttpRouter> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open descriptors to the hard one, once: the
// links must find descriptors free whatever the listeners hold.
void raise_descriptor_limit();
