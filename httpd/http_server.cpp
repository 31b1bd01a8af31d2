/*
 * Runs an HTTP server on libmicrohttpd, whose polling thread parses requests and calls back into
 * Impl. on_request() gathers each request into an Exchange, refuses early what fails the limits,
 * the Host check or the routes, and otherwise suspends the connection and queues the Exchange in
 * `waiting`. A worker runs the handler and stores the response, then resumes the connection or
 * leaves it in `held` for the keeper thread; once resumed, on_request() is called again and queues
 * the answer. The keeper also cuts connections past their deadline. One mutex guards the queues
 * and the connection table.
 */
#include "httpd/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Where a connection is: its deadline counts in receiving and sending, not
// while a worker answers it.
enum class Phase { receiving, handling, sending };

// What the keeper needs to cut a slow connection: one entry for each open connection, kept in
// Impl::links and touched only under Impl::mutex.
struct Link {
  int fd = -1;  // a duplicate of the socket: shutting it down never hits a reused descriptor
  Phase phase = Phase::receiving;
  Clock::time_point deadline;
  bool cut = false;
};

// One request, from its headers to its answer.
struct Exchange {
  MHD_Connection* connection = nullptr;
  HttpRequest request;
  // Points into the router's routes, which the shared pointer in Impl keeps alive.
  const HttpHandler* handler = nullptr;
  // Written by a worker while the connection is suspended, and read by the polling thread after
  // the resume, so the two never use it at once.
  std::optional<HttpResponse> response;
  bool answered = false;  // an answer is queued: what still arrives is dropped
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string numeric_address(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

bool loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  return address->sa_family == AF_INET6 &&
         IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

bool wildcard(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_ANY);
  return address->sa_family == AF_INET6 &&
         IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

// The name part of a Host header: "[::1]:80" -> "::1", "Name.:80" -> "name".
std::string host_name_of(const std::string& header) {
  std::string name = header;
  if (!name.empty() && name.front() == '[') {
    const auto close = name.find(']');
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 are taken.
    // Without a closing bracket the name is empty.
    name = close == std::string::npos ? std::string() : name.substr(1, close - 1);
  } else {
    name = name.substr(0, name.find(':'));
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  return lower(name);
}

MHD_Result add_field(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<HttpFields*>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

// A Content-Length as digits only; nullopt when it is anything else.
std::optional<unsigned long long> content_length(const std::string& text) {
  // Nineteen digits at most: the largest such number, 9999999999999999999, still fits in 64
  // unsigned bits, so stoull() below cannot overflow.
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(text);
}

bool carries_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// A body made piece by piece (HttpResponse::body_pieces), read by the library
// as the connection can send: only the piece on its way is held.
struct PieceReader {
  std::function<bool(std::string&)> next;
  std::string piece;
  std::size_t sent = 0;  // bytes of `piece` handed over
};

// The library's own position argument is ignored, since `sent` keeps the place within the piece.
// An empty piece from `next` is skipped by the loop rather than taken for the end.
ssize_t read_piece(void* cls, uint64_t, char* buffer, size_t max) {
  PieceReader& reader = *static_cast<PieceReader*>(cls);
  try {
    // Never 0: the library would ask again at once, round and round.
    while (reader.sent == reader.piece.size()) {
      reader.piece.clear();
      reader.sent = 0;
      if (!reader.next(reader.piece)) return MHD_CONTENT_READER_END_OF_STREAM;
    }
  } catch (...) {
    // Nothing may pass into the library. Without its last chunk the client sees an answer cut
    // short, not a whole one.
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  // A piece larger than the buffer goes out over several calls: 40000 bytes with `max` at 16384
  // leave as 16384, 16384 and 7232, and only then is the next piece asked for.
  const std::size_t count = std::min(max, reader.piece.size() - reader.sent);
  std::memcpy(buffer, reader.piece.data() + reader.sent, count);
  reader.sent += count;
  return static_cast<ssize_t>(count);
}

MHD_Response* response_in_pieces(std::function<bool(std::string&)> next) {
  constexpr std::size_t kBlock = 16 * 1024;
  auto reader = std::make_unique<PieceReader>();
  reader->next = std::move(next);
  MHD_Response* reply =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kBlock, &read_piece, reader.get(),
                                        [](void* cls) { delete static_cast<PieceReader*>(cls); });
  // From here the library owns the reader and deletes it through the callback above once the
  // response is freed. Had creation failed, the unique_ptr would still delete it.
  if (reply != nullptr) reader.release();
  return reply;
}

}  // namespace

// Lifts the soft limit to the hard one, once per process however many servers start. Each
// connection takes two descriptors here, its socket and the duplicate in Link, so a low soft limit
// would be reached at half the connections expected.
void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

// The calls must come as listen(), start(), stop(). If listen() or start() fails, stop() is not
// run, as there are no threads to join.
struct HttpServer::Impl {
  Impl(HttpServerConfig c, std::shared_ptr<const HttpRouter> r)
      : config(std::move(c)), router(std::move(r)) {}

  void listen();
  void start();
  void stop();

  std::optional<HttpResponse> refusal(Exchange& exchange);
  bool host_allowed(const std::string& host, MHD_Connection* connection);
  MHD_Result answer(Exchange& exchange, const HttpResponse& response);
  MHD_Result dispatch(Exchange& exchange);
  void set_phase(MHD_Connection* connection, Phase phase, Clock::duration allowed);
  void work();
  void keep();

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char* version, const char* data,
                               size_t* size, void** request_context);
  static void on_completed(void* cls, MHD_Connection* connection, void** request_context,
                           MHD_RequestTerminationCode);
  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code);

  HttpServerConfig config;
  std::shared_ptr<const HttpRouter> router;
  std::string where;  // "127.0.0.1:8080", for messages
  int listen_fd = -1;
  int port = 0;
  bool any_address = false;  // listening on every address: the one a connection reached is its host
  // Lower-case names without port or brackets. listen() fills the set before any thread starts and
  // nothing changes it later, so it is read without the mutex.
  std::set<std::string> hosts;
  MHD_Daemon* daemon = nullptr;

  std::mutex mutex;  // guards what follows
  std::condition_variable work_ready;
  std::condition_variable keeper_wake;
  std::map<MHD_Connection*, Link> links;
  // The pointers do not own: an Exchange belongs to its request and is deleted in on_completed().
  // It outlives its time in this queue because its connection stays suspended.
  std::deque<Exchange*> waiting;
  // A multimap, since two answers may fall due at the same moment; its order puts the earliest
  // first for keep().
  std::multimap<Clock::time_point, Exchange*> held;  // answers held back until their time
  bool stopping = false;
  std::vector<std::thread> workers;
  std::thread keeper;
};

void HttpServer::Impl::listen() {
  const std::string shown =
      config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host;
  where = shown + ":" + std::to_string(config.port);
  // Closes the socket before the error is thrown, because a constructor that throws never reaches
  // the destructor. The text made from errno is an argument, so it is built before close() can
  // change errno.
  const auto fail = [&](const std::string& why) {
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    return std::runtime_error("cannot listen on " + where + ": " + why);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(config.port);
  if (const int error = ::getaddrinfo(config.host.c_str(), service.c_str(), &hints, &found))
    throw fail(::gai_strerror(error));
  // Frees the list on every way out, the throws below included. Only its first address is used,
  // even when a name resolves to several.
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  listen_fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) throw fail(std::strerror(errno));
  const int on = 1;
  // SO_REUSEADDR alone: SO_REUSEPORT would let another program share the port.
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // An IPv6 socket takes IPv6 alone, whatever the system's default: listening on "::" does not
  // bring in IPv4 clients.
  if (found->ai_family == AF_INET6)
    ::setsockopt(listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(listen_fd, found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(listen_fd, static_cast<int>(config.limits.connections)) != 0)
    throw fail(std::strerror(errno) + std::string(" (in use, or not an address of this machine)"));
  // The socket is asked what it was bound to, because with port 0 in the configuration the system
  // picks the port. `where` is then rewritten so that later messages show the real one.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const auto* address = reinterpret_cast<const sockaddr*>(&bound);
  port = ntohs(address->sa_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  where = shown + ":" + std::to_string(port);
  any_address = wildcard(address);
  // The host is entered both as configured and as the numeric address it resolved to, so either
  // form is accepted in a Host header.
  hosts.insert(lower(config.host));
  hosts.insert(numeric_address(address));
  if (loopback(address)) hosts.insert("localhost");
  // These pass through the same reduction as a request's Host header, so an entry written as
  // "Name:8080" matches "name" on whatever port.
  for (const std::string& host : config.allowed_hosts) hosts.insert(host_name_of(host));
}

void HttpServer::Impl::start() {
  raise_descriptor_limit();
  const HttpLimits& l = config.limits;
  // The suspend flag is what lets dispatch() park a connection while a worker has it. Requests may
  // arrive before the workers exist; they wait in the queue, and work() looks there before it
  // first sleeps.
  daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &on_request,
      this, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listen_fd),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(l.connections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned int>(l.connections_per_client),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(l.connection_memory),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(l.idle_time.count()),
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this, MHD_OPTION_NOTIFY_CONNECTION,
      &on_connection, this, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
  if (daemon == nullptr) {
    ::close(listen_fd);
    listen_fd = -1;
    throw std::runtime_error("cannot serve on " + where);
  }
  // At least one worker runs even when the configuration says 0, or queued requests would never be
  // answered.
  for (unsigned i = 0; i < std::max(1U, l.workers); ++i) workers.emplace_back([this] { work(); });
  keeper = std::thread([this] { keep(); });
}

// Ends in a fixed order. Workers drain the queue, answering what they had not begun with 503; the
// keeper is joined; answers still held are resumed; and only then does the daemon stop. It blocks
// until handlers already running have returned.
void HttpServer::Impl::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so that no thread can test it, find it false and go to sleep after the
    // notifications below have passed. From now on dispatch() suspends nothing more and work()
    // holds nothing back.
    stopping = true;
  }
  work_ready.notify_all();
  keeper_wake.notify_all();
  for (std::thread& worker : workers) worker.join();
  keeper.join();
  {
    // Nothing may stay suspended when the daemon stops.
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [due, exchange] : held) MHD_resume_connection(exchange->connection);
    held.clear();
  }
  // Ends accepting new connections and leaves the listening socket to this function, which closes
  // it after the daemon has stopped.
  MHD_quiesce_daemon(daemon);
  MHD_stop_daemon(daemon);
  ::close(listen_fd);
}

// Checks a Host header against the names collected by listen(). The port in the header is dropped
// and plays no part in the answer.
bool HttpServer::Impl::host_allowed(const std::string& header, MHD_Connection* connection) {
  const std::string name = host_name_of(header);
  if (hosts.count(name) != 0) return true;
  if (!any_address) return false;
  // Listening on every address: the address this connection reached is ours.
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  // The local end of the connection is compared as numeric text, so here the client must have
  // named the very address it reached; a name that merely resolves to it has to be in `hosts`.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  return info != nullptr &&
         ::getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
         numeric_address(reinterpret_cast<const sockaddr*>(&local)) == name;
}

// Decides on the headers alone, from the size limits to the Host, the route and the body's length.
// When nothing is returned, the exchange has its handler and captures, which dispatch() and work()
// rely on.
std::optional<HttpResponse> HttpServer::Impl::refusal(Exchange& exchange) {
  const HttpRequest& request = exchange.request;
  const HttpLimits& l = config.limits;
  std::size_t header_bytes = 0;
  // Each field counts 4 bytes beyond its name and value: "Host" with the value "a" makes 4 + 1 + 4
  // = 9.
  for (const auto& [name, value] : request.headers) header_bytes += name.size() + value.size() + 4;
  if (request.headers.size() > l.max_headers || header_bytes > l.max_header_bytes) {
    return router->error(request, 431,
                         "more than " + std::to_string(l.max_headers) + " headers or " +
                             std::to_string(l.max_header_bytes) + " bytes of them");
  }
  // A missing Host and an empty one look the same here, and both get 400.
  const std::string host = request.header("Host");
  if (host.empty()) return router->error(request, 400, "the request has no Host header");
  // The header is not echoed: it is the client's, and may be any bytes.
  if (!host_allowed(host, exchange.connection))
    return router->error(request, 421, "the Host header names no address of this server");
  HttpRouter::Found found = router->find(request);
  if (found.handler == nullptr) return found.refusal;
  exchange.handler = found.handler;
  exchange.request.matches = std::move(found.matches);

  // A body comes with its length: one that comes in chunks could not be
  // refused once it has begun (the library sends no answer in the middle of
  // a body), and the page's clients always give the length.
  const std::string length_text = request.header("Content-Length");
  if (!request.header("Transfer-Encoding").empty()) {
    return router->error(request, 411,
                         "send the body with a Content-Length; chunked bodies are not taken");
  }
  // A length is checked whenever it is given, whatever the method; a body of exactly max_body
  // bytes passes. Without one, a GET goes on to its handler while a POST, PUT or PATCH is refused
  // with 411.
  if (!length_text.empty()) {
    const auto length = content_length(length_text);
    if (!length) return router->error(request, 400, "Content-Length is not a number of bytes");
    if (*length > l.max_body) {
      return router->error(request, 413,
                           "the body is longer than " + std::to_string(l.max_body) + " bytes");
    }
  } else if (carries_body(request.method)) {
    return router->error(request, 411, "a " + request.method + " needs a Content-Length");
  }
  return std::nullopt;
}

// Starts a new time allowance for a connection, and does nothing for one that is not in the table.
// It takes the mutex, which is not recursive, so it must not be called with the lock held.
void HttpServer::Impl::set_phase(MHD_Connection* connection, Phase phase, Clock::duration allowed) {
  const std::lock_guard<std::mutex> lock(mutex);
  const auto link = links.find(connection);
  if (link == links.end()) return;
  link->second.phase = phase;
  link->second.deadline = Clock::now() + allowed;
}

// Turns a response into the library's form and queues it. It is called from on_request() and
// dispatch(), thus on the polling thread and without the mutex.
MHD_Result HttpServer::Impl::answer(Exchange& exchange, const HttpResponse& response) {
  exchange.answered = true;
  set_phase(exchange.connection, Phase::sending, config.limits.answer_time);
  // The body is copied because the response may be a local of the caller, gone before the library
  // has sent it. For a body in pieces the function is copied instead, and the pieces are made
  // later.
  MHD_Response* reply = response.body_pieces
                            ? response_in_pieces(response.body_pieces)
                            : MHD_create_response_from_buffer(
                                  response.body.size(), const_cast<char*>(response.body.data()),
                                  MHD_RESPMEM_MUST_COPY);
  if (reply == nullptr) return MHD_NO;
  for (const auto& [name, value] : config.default_headers)
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  if (!response.content_type.empty())
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
  for (const auto& [name, value] : response.headers)
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  const MHD_Result queued =
      MHD_queue_response(exchange.connection, static_cast<unsigned>(response.status), reply);
  // Gives up only this function's reference; a queued response is kept by the library until it has
  // been sent.
  MHD_destroy_response(reply);
  return queued;
}

// Hands a complete request to the workers, or answers 503 at once when the queue is full or the
// server is stopping.
MHD_Result HttpServer::Impl::dispatch(Exchange& exchange) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!stopping && waiting.size() < config.limits.waiting) {
      const auto link = links.find(exchange.connection);
      if (link != links.end()) link->second.phase = Phase::handling;
      // Suspending and queueing happen under one lock. A worker can therefore take the exchange
      // only once its connection is suspended, and never resumes one that is not.
      MHD_suspend_connection(exchange.connection);
      waiting.push_back(&exchange);
      work_ready.notify_one();
      return MHD_YES;
    }
  }
  // The lock has been released by the end of the block above; answer() takes it again through
  // set_phase() and would deadlock otherwise.
  return answer(exchange, router->error(exchange.request, 503, reason_of(503)));
}

// The library calls this several times for one request. For a POST of 5 bytes, the first call
// creates the Exchange and checks the headers, the second appends the 5 bytes, the third has size
// 0 and dispatches, and one more after the resume finds the response and queues it.
MHD_Result HttpServer::Impl::on_request(void* cls, MHD_Connection* connection, const char* url,
                                        const char* method, const char*, const char* data,
                                        size_t* size, void** request_context) {
  Impl& server = *static_cast<Impl*>(cls);
  auto* exchange = static_cast<Exchange*>(*request_context);
  if (exchange == nullptr) {
    // The headers are in: refuse now what will be refused, before any body.
    exchange = new Exchange;
    *request_context = exchange;
    exchange->connection = connection;
    HttpRequest& request = exchange->request;
    request.method = method;
    request.path = url;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &add_field, &request.query);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &add_field, &request.headers);
    const MHD_ConnectionInfo* client =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (client != nullptr) request.client = numeric_address(client->client_addr);
    if (const auto refused = server.refusal(*exchange)) return server.answer(*exchange, *refused);
    return MHD_YES;
  }
  // The request was refused on its headers. Setting the size to 0 tells the library that the data
  // was consumed, though it is thrown away.
  if (exchange->answered) {
    *size = 0;
    return MHD_YES;
  }
  if (*size > 0) {
    const std::size_t limit = server.config.limits.max_body;
    if (exchange->request.body.size() + *size > limit) {
      return MHD_NO;  // a body past its Content-Length: nothing more is read
    }
    exchange->request.body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  // A stored response means a worker has been here already; without this test the request would be
  // dispatched a second time.
  if (exchange->response) return server.answer(*exchange, *exchange->response);
  return server.dispatch(*exchange);
}

void HttpServer::Impl::on_completed(void* cls, MHD_Connection* connection, void** request_context,
                                    MHD_RequestTerminationCode) {
  Impl& server = *static_cast<Impl*>(cls);
  // The one place an Exchange is freed, whether the request was answered or broken off. The
  // context is null when no Exchange was made, and deleting null does nothing.
  delete static_cast<Exchange*>(*request_context);
  *request_context = nullptr;
  // The next request on this connection has its own time from now.
  server.set_phase(connection, Phase::receiving, server.config.limits.request_time);
}

void HttpServer::Impl::on_connection(void* cls, MHD_Connection* connection, void**,
                                     MHD_ConnectionNotificationCode code) {
  Impl& server = *static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    Link link;
    if (info != nullptr) {
      // Small answers go out at once, not after the client's delayed ack.
      const int on = 1;
      ::setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // The 3 is the lowest number the duplicate may get, which keeps it off standard input,
      // output and error. If duplicating fails, fd is negative and keep() passes this connection
      // over.
      link.fd = ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 3);
    }
    // The time starts with the connection, so a client that connects and sends nothing is cut as
    // well.
    link.deadline = Clock::now() + server.config.limits.request_time;
    const std::lock_guard<std::mutex> lock(server.mutex);
    server.links[connection] = link;
    return;
  }
  const std::lock_guard<std::mutex> lock(server.mutex);
  const auto link = server.links.find(connection);
  if (link == server.links.end()) return;
  // Closed under the same mutex that keep() holds while it shuts descriptors down, so keep()
  // cannot act on a number already closed and given out again.
  if (link->second.fd >= 0) ::close(link->second.fd);
  server.links.erase(link);
}

// A worker's loop: the mutex is held while the queues are touched and released while a handler
// runs, so a slow handler occupies one worker and blocks nobody else.
void HttpServer::Impl::work() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    work_ready.wait(lock, [&] { return stopping || !waiting.empty(); });
    // Reached with an empty queue only when stopping. While entries remain the worker goes on, so
    // no connection is left suspended in the queue.
    if (waiting.empty()) return;
    Exchange* exchange = waiting.front();
    waiting.pop_front();
    const bool refuse = stopping;
    lock.unlock();
    HttpResponse response;
    if (refuse) {
      response = router->error(exchange->request, 503, reason_of(503));
    } else {
      try {
        response = (*exchange->handler)(exchange->request);
      } catch (const std::exception& e) {
        // The exception's text goes to the formatter as the reason, so it may show in the client's
        // answer.
        response = router->error(exchange->request, 500, e.what());
      }
    }
    const auto delay = response.delay;
    exchange->response = std::move(response);
    lock.lock();
    // Once the server is stopping, a delay is ignored and the connection resumed at once.
    if (delay.count() > 0 && !stopping) {
      held.emplace(Clock::now() + delay, exchange);
      keeper_wake.notify_one();
    } else {
      // After this the polling thread may finish the request and delete the exchange, so nothing
      // here may touch it again. The response was stored before for the same reason.
      MHD_resume_connection(exchange->connection);
    }
  }
}

// The keeper's loop. It wakes at least about every 100 ms, so a deadline or a held answer may be
// that much late: an answer held for 250 ms can leave at about 350.
void HttpServer::Impl::keep() {
  constexpr auto kTick = std::chrono::milliseconds(100);
  auto next_second = Clock::now() + std::chrono::seconds(1);
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    keeper_wake.wait_for(lock, kTick);
    const auto now = Clock::now();
    // A client too slow with its request, or with taking its answer, loses
    // the connection; the polling thread sees it end.
    for (auto& [connection, link] : links) {
      // A connection in a worker's hands has no deadline. `cut` keeps one already shut down from
      // being shut down again on each tick until the library reports its end.
      if (link.phase != Phase::handling && !link.cut && link.deadline < now && link.fd >= 0) {
        ::shutdown(link.fd, SHUT_RDWR);
        link.cut = true;
      }
    }
    // The earliest is always in front, so the loop can stop at the first one not yet due.
    while (!held.empty() && held.begin()->first <= now) {
      MHD_resume_connection(held.begin()->second->connection);
      held.erase(held.begin());
    }
    if (now >= next_second && config.every_second) {
      // Counted from now, not from the planned time: a call made at 1.08 s puts the next at 2.08 s
      // or later, and missed seconds are not made up.
      next_second = now + std::chrono::seconds(1);
      // The callback runs without the mutex, so workers and the polling thread go on meanwhile. It
      // does occupy this thread: while it runs, no deadline is enforced and no held answer
      // released.
      lock.unlock();
      config.every_second();
      lock.lock();
    }
  }
}

// When this returns, the port is bound and requests are being served; when it throws, the message
// names the address.
HttpServer::HttpServer(HttpServerConfig config, std::shared_ptr<const HttpRouter> router)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(router))) {
  impl_->listen();
  impl_->start();
}

HttpServer::~HttpServer() {
  impl_->stop();
}

// The port actually bound, which differs from the configured one when that was 0.
int HttpServer::port() const {
  return impl_->port;
}
