// The bounded HTTP server against real sockets: clients that are slow, idle,
// endless or lying, from loopback addresses of their own, beside a normal
// client that must still be answered.

#include "httpd/http_server.h"

#include <dirent.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/httpd/raw_connection.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A gate that holds the handlers of /held until opened.
struct Gate {
  // Guards `open` and `waiting`. Both the handlers and the test thread touch them, so they are
  // read and written only under this lock.
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  // Counts arrivals in pass() and is not lowered when a handler leaves, so it tells how many have
  // come in all, not how many are blocked now.
  int waiting = 0;

  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    // One condition variable serves both directions. This wakes the test in wait_for_waiting();
    // handlers woken by it find `open` still false and go back to sleep.
    opened.notify_all();
    opened.wait(lock, [&] { return open; });
  }
  void wait_for_waiting(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    // Gives up after 30 s without telling the caller, so a server that never runs the handlers
    // leads to failed expectations instead of a hang.
    opened.wait_for(lock, 30s, [&] { return waiting >= count; });
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mutex);
    // The gate is not closed again: a later pass() goes straight through, and a second release(),
    // such as the one in TearDown(), changes nothing.
    open = true;
    opened.notify_all();
  }
};

// A body of pieces made on demand: even ones 64 KiB of their own letter, odd
// ones empty. Counts the pieces made and whether the server let go of the
// body; the piece `fail_at` throws.
struct Pieces {
  // Atomic because the server makes and releases bodies while the test thread reads the counts.
  std::atomic<int> made{0};
  std::atomic<int> released{0};
  // -1 matches no piece, as the pieces count from 0; a test sets an index here to make that piece
  // fail.
  std::atomic<int> fail_at{-1};

  static std::string piece(int i) {
    // piece(0) is 65536 times 'a', piece(1) is empty, piece(2) is 65536 times 'c', and piece(26)
    // is 'a' again. Neighbouring full pieces differ in their letter, so a swap or a loss shows in
    // the body.
    return std::string(i % 2 ? 0 : 64 * 1024, static_cast<char>('a' + i % 26));
  }
  static std::string whole(int count) {
    std::string body;
    for (int i = 0; i < count; ++i) body += piece(i);
    return body;
  }
  std::function<bool(std::string&)> body(int count) {
    // A shared_ptr built with a deleter runs it even for a null pointer, once the last copy is
    // gone. Copies of the body function share this one, so `released` rises once for a body,
    // however often its function was copied. The deleter uses `this`, so the Pieces must outlive
    // its bodies.
    const std::shared_ptr<void> held(nullptr, [this](void*) { ++released; });
    // The position lives in the closure, so a new call of body() begins again at piece 0, while
    // `made` goes on counting across bodies.
    return [this, count, held, next = 0](std::string& out) mutable {
      // False is the end of the body. An empty piece returned with true is not, and the odd pieces
      // test that difference.
      if (next == count) return false;
      // Thrown before `made` is raised, so the failing piece is not counted.
      if (next == fail_at) throw std::runtime_error("the source failed");
      out = piece(next++);
      ++made;
      return true;
    };
  }
};

class HttpServerTest : public ::testing::Test {
 protected:
  // Short times, so that the cuts come within a test's patience.
  static HttpLimits test_limits() {
    // Tests lean on these values: 1024 is the largest body taken, and two workers with four
    // waiting places make six requests the server can hold at once.
    HttpLimits limits;
    limits.request_time = 3s;
    limits.idle_time = 2s;
    limits.max_body = 1024;
    limits.workers = 2;
    limits.waiting = 4;
    return limits;
  }

  // Builds the routes and the server for one test. Tests that need other limits or host names pass
  // them here, and all addresses are then made from server->port().
  void start(HttpLimits limits = test_limits(), std::vector<std::string> allowed = {}) {
    auto router =
        std::make_shared<HttpRouter>([](const HttpRequest&, int status, const std::string& why) {
          return text_response(status, why);
        });
    router->add("GET", "/hello", [](const HttpRequest&) { return text_response(200, "hello"); });
    // The pattern takes digits only, which makes /echo/x an unknown path rather than a call of
    // this handler with a bad argument.
    router->add("GET", "/echo/(\\d+)", [](const HttpRequest& req) {
      return text_response(200, "echo " + req.matches[1] + " " + req.param("q"));
    });
    router->add("POST", "/json", [](const HttpRequest& req) {
      // Answers with the size of the body it was given, so a test can tell how much of what it
      // sent reached the handler.
      return text_response(is_json_content_type(req.header("Content-Type")) ? 200 : 415,
                           std::to_string(req.body.size()));
    });
    // The handler blocks a worker until the gate opens. It uses the fixture's `gate` through
    // `this`, so the fixture must outlive the server.
    router->add("GET", "/held", [this](const HttpRequest&) {
      gate.pass();
      return text_response(200, "held");
    });
    router->add("GET", "/pieces/(\\d+)", [this](const HttpRequest& req) {
      HttpResponse res = text_response(200, "");
      res.body_pieces = pieces.body(std::stoi(req.matches[1]));
      return res;
    });
    router->add("GET", "/late", [](const HttpRequest&) {
      HttpResponse res = text_response(200, "late");
      // Longer than both the request time of 3 s and the idle time of 2 s in test_limits(), so an
      // answer that arrives also shows that neither of them cuts a delayed one.
      res.delay = 5s;
      return res;
    });
    HttpServerConfig config;
    config.limits = limits;
    config.allowed_hosts = std::move(allowed);
    config.default_headers = {{"X-Content-Type-Options", "nosniff"}};
    server = std::make_unique<HttpServer>(config, router);
  }

  void TearDown() override {
    // The gate opens first: a handler still blocked in pass() would otherwise keep its worker
    // while the server is being destroyed.
    gate.release();
    server.reset();
  }

  std::unique_ptr<httplib::Client> client(const char* from = "127.0.0.2") const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    c->set_interface(from);
    c->set_connection_timeout(30);
    c->set_read_timeout(30);
    return c;
  }

  // Ends its own line but not the headers: a request is complete only after one more "\r\n", which
  // the tests of slow requests leave out on purpose.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"; }

  Gate gate;
  Pieces pieces;
  // Declared last and so destroyed first: its handlers point to `gate` and `pieces`.
  std::unique_ptr<HttpServer> server;
};

TEST_F(HttpServerTest, ANormalClientIsAnsweredWithinASecondDuringASlowlorisAndIdleFlood) {
  // Times longer than the test: what closes the flood's connections is the
  // cap per client address, not a time-out.
  HttpLimits limits = test_limits();
  limits.request_time = 60s;
  limits.idle_time = 60s;
  start(limits);
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<RawConnection>(server->port()));
  // Half of them begin a request and add a header line now and then; the
  // rest say nothing.
  std::atomic<bool> flooding{true};
  // This thread uses the first 100 connections and has them to itself until it is joined, as
  // RawConnection has no lock. The main thread looks at the flood only after that.
  std::thread slowloris([&] {
    for (int i = 0; i < 100; ++i) flood[i]->send("GET /hello HTTP/1.1\r\n" + host());
    for (int line = 0; flooding; ++line) {
      // The result of send() is ignored: many of these connections are already closed by the
      // server, and for those it just returns false.
      for (int i = 0; i < 100; ++i) flood[i]->send("X-Line-" + std::to_string(line) + ": 1\r\n");
      std::this_thread::sleep_for(500ms);
    }
  });
  const auto probe = client();
  Clock::duration slowest{};
  for (int i = 0; i < 20; ++i) {
    const auto asked = Clock::now();
    const auto answer = probe->Get("/hello");
    // The slowest of the 20 probes is what counts; an average could hide a single long stall.
    slowest = std::max(slowest, Clock::now() - asked);
    ASSERT_TRUE(answer) << "probe " << i << ": " << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    std::this_thread::sleep_for(100ms);
  }
  // Must come before the join, since the thread's loop ends only on this flag.
  flooding = false;
  slowloris.join();
  EXPECT_LT(slowest, 1s);
  // The flooding address holds no more than its share; the rest were closed.
  int open = 0;
  // With no patience, closed_within() still reads what has already arrived, so a close the server
  // has sent by now is noticed.
  for (auto& connection : flood) open += connection->closed_within(0s) ? 0 : 1;
  EXPECT_LE(open, static_cast<int>(limits.connections_per_client));
}

TEST_F(HttpServerTest, ASlowRequestIsCutAtItsWholeTimeAndAnIdleConnectionAtItsIdleTime) {
  start();
  RawConnection slow(server->port());
  RawConnection idle(server->port());
  ASSERT_TRUE(slow.send("GET /hello HTTP/1.1\r\n" + host()));
  const auto began = Clock::now();
  // One header line a second keeps the connection busy, never idle.
  bool cut = false;
  for (int line = 0; line < 60 && !cut; ++line) {
    // closed_within(1s) is both the check and the pause between lines. A line a second stays under
    // the idle time of 2 s, so the limit on the whole request is what has to end this connection.
    cut = !slow.send("X-Line: " + std::to_string(line) + "\r\n") || slow.closed_within(1s);
  }
  EXPECT_TRUE(cut) << "a request trickling in for a minute was not cut";
  // The clock here starts after the first bytes were sent, so it may begin later than the
  // server's. With a request time of 3 s, anything from 2 s up passes.
  EXPECT_GE(Clock::now() - began, test_limits().request_time - 1s);
  EXPECT_TRUE(idle.closed_within(30s));
  // An idle connection is closed without a word: no request was begun, so no error answer is sent.
  EXPECT_TRUE(idle.received().empty());
}

TEST_F(HttpServerTest, EndlessHeadersAreRefusedAndLeaveTheMemoryWhereItWas) {
  start();
  // Taken after start(), so the server's own set-up is not counted as growth. Client and server
  // share this process, and the figure covers both.
  const long before = resident_bytes();
  for (int client = 0; client < 4; ++client) {
    RawConnection endless(server->port());
    endless.send("GET /hello HTTP/1.1\r\n" + host());
    const std::string line = "X-Endless: " + std::string(200, 'x') + "\r\n";
    std::size_t sent = 0;
    while (sent < 64 * 1024 * 1024 && endless.send(line)) {
      sent += line.size();
      // True about once in 256 KiB, to keep the polling cheap. A line has 213 bytes: after 1231 of
      // them `sent` is 262203, which is 59 past 262144 and below 213, so the connection is checked
      // there.
      if (sent % (256 * 1024) < line.size() && endless.closed_within(0s)) break;
    }
    EXPECT_LT(sent, 64U * 1024 * 1024) << "64 MB of headers taken";
    endless.closed_within(30s);
    const int status = first_status(endless.received());
    // 0 means that no answer could be read, which is accepted because a reset can discard it. Any
    // status other than 431 fails.
    EXPECT_TRUE(status == 431 || status == 0) << endless.received();
  }
  // Four clients were each ready to send 64 MiB, so keeping even a small part of the headers would
  // exceed these 4 MiB.
  EXPECT_LT(resident_bytes() - before, 4L * 1024 * 1024);
  EXPECT_EQ(client()->Get("/hello")->status, 200);
}

struct Framing {
  const char* what;
  const char* head;  // after the request line and Host; the body is never sent
  int status;
};

// GoogleTest finds this by argument lookup and prints the case's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const Framing& c, std::ostream* os) {
  *os << c.what;
}

// Joins the server fixture with the parameter, so each case gets a fresh server from start().
class BodyFraming : public HttpServerTest, public ::testing::WithParamInterface<Framing> {};

// Each answered at once: the server does not wait for a body it will refuse.
TEST_P(BodyFraming, IsRefusedBeforeTheBody) {
  start();
  RawConnection connection(server->port());
  // `head` brings its own line ends; the last "\r\n" closes the headers. Nothing follows, so a
  // server that waited for the body would leave read_until() to run out its patience and the
  // status would be 0.
  connection.send(std::string("POST /json HTTP/1.1\r\n") + host() + GetParam().head + "\r\n");
  const std::string answer = connection.read_until(whole_answer);
  EXPECT_EQ(first_status(answer), GetParam().status) << answer;
}

// A chunked body is 411 even when a length stands beside it. A length that is no plain number is
// 400, but one too large for 64 bits is still a number: 10^20 exceeds about 1.8 * 10^19 and must
// come out as 413, not wrap round to a small value. The lambda names the cases from `what`, which
// therefore has only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyFraming,
    ::testing::Values(Framing{"no_length", "Content-Type: application/json\r\n", 411},
                      Framing{"chunked", "Transfer-Encoding: chunked\r\n", 411},
                      Framing{"chunked_with_a_length",
                              "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", 411},
                      Framing{"negative_length", "Content-Length: -1\r\n", 400},
                      Framing{"huge_length", "Content-Length: 100000000000000000000\r\n", 413},
                      Framing{"length_over_the_bound", "Content-Length: 1000000000\r\n", 413},
                      Framing{"length_not_a_number", "Content-Length: 12abc\r\n", 400}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST_F(HttpServerTest, AnEndlessChunkedBodyIsRefusedAt411AndLeavesTheMemoryWhereItWas) {
  start();
  const std::string head = "POST /json HTTP/1.1\r\n" + host() +
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: "1000" announces 0x1000, that is 4096 bytes. With its framing a
  // chunk is 6 + 4096 + 2 = 4104 bytes on the wire.
  const std::string chunk = "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
  const long before = resident_bytes();
  for (int client = 0; client < 4; ++client) {
    RawConnection endless(server->port());
    endless.send(head);
    std::size_t sent = 0;
    while (sent < 64 * 1024 * 1024 && endless.send(chunk)) {
      sent += chunk.size();
      if (sent % (256 * 1024) < chunk.size() && endless.closed_within(0s)) break;
    }
    EXPECT_LT(sent, 64U * 1024 * 1024) << "64 MB of body taken";
    // Its answer may be lost to the reset of what it kept sending.
    const int status = first_status(endless.received());
    EXPECT_TRUE(status == 411 || status == 0) << endless.received();
  }
  EXPECT_LT(resident_bytes() - before, 4L * 1024 * 1024);
  EXPECT_EQ(client()->Get("/hello")->status, 200);
}

TEST_F(HttpServerTest, AnEndlessBodyWithoutALengthIsRefusedAt411AndLeavesTheMemoryWhereItWas) {
  start();
  const long before = resident_bytes();
  for (int client = 0; client < 4; ++client) {
    RawConnection endless(server->port());
    // Neither a length nor an encoding is given, so nothing tells the server where the body ends;
    // it has to refuse on the headers alone.
    endless.send("POST /json HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\n\r\n");
    const std::string bytes(4096, '[');
    std::size_t sent = 0;
    while (sent < 64 * 1024 * 1024 && endless.send(bytes)) {
      sent += bytes.size();
      // 4096 divides 256 KiB evenly, so the remainder is 0 at each 64th send and the connection is
      // checked then.
      if (sent % (256 * 1024) < bytes.size() && endless.closed_within(0s)) break;
    }
    EXPECT_LT(sent, 64U * 1024 * 1024) << "64 MB of body taken";
    const int status = first_status(endless.received());
    EXPECT_TRUE(status == 411 || status == 0) << endless.received();
  }
  EXPECT_LT(resident_bytes() - before, 4L * 1024 * 1024);
  EXPECT_EQ(client()->Get("/hello")->status, 200);
}

TEST_F(HttpServerTest, ABodyWithItsLengthWithinTheBoundIsTakenWhole) {
  start();
  const auto c = client();
  // The edges of what is taken: nothing, one byte, and exactly max_body. The bound itself is still
  // allowed; 1025 below is the first size refused.
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1024)}) {
    const auto answer = c->Post("/json", std::string(size, ' '), "application/json");
    ASSERT_TRUE(answer) << size;
    EXPECT_EQ(answer->status, 200) << size;
    EXPECT_EQ(answer->body, std::to_string(size));
  }
  const auto over = c->Post("/json", std::string(1025, ' '), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
}

TEST_F(HttpServerTest, TheHostHeaderMustNameThisServer) {
  start(test_limits(), {"unit-7.site.example"});
  const std::string port = std::to_string(server->port());
  struct HostCase {
    std::string host;
    int status;
  };
  const HostCase cases[] = {
      {"127.0.0.1:" + port, 200},
      {"127.0.0.1", 200},
      {"localhost:" + port, 200},
      {"LOCALHOST.", 200},
      {"unit-7.site.example:" + port, 200},
      {"Unit-7.Site.Example", 200},
      {"rebound.attacker.example:" + port, 421},
      {"127.0.0.2:" + port, 421},
      {"unit-7.site.example.attacker.example", 421},
  };
  for (const HostCase& c : cases) {
    const auto answer = client()->Get("/hello", {{"Host", c.host}});
    ASSERT_TRUE(answer) << c.host;
    EXPECT_EQ(answer->status, c.status) << c.host;
  }
  RawConnection bare(server->port());
  // HTTP/1.0 lets a client leave out Host. The server answers 400 for a missing one, unlike the
  // 421 for a name that is not its own.
  bare.send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(first_status(bare.read_until(whole_answer)), 400);
}

TEST_F(HttpServerTest, AWrongMethodIs405WithAllowAndAnUnknownPath404) {
  start();
  const auto c = client();
  const auto put = c->Put("/hello", "x", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(put->get_header_value("Allow"), "GET, HEAD");
  // /json has only a POST route, so Allow names POST alone; HEAD appears only beside GET, as for
  // /hello above.
  const auto get = c->Get("/json");
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST");
  // A bodiless PUT is 405 at once, not a wait for a body.
  RawConnection bodiless(server->port());
  bodiless.send("PUT /hello HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_EQ(first_status(bodiless.read_until(whole_answer)), 405);
  // Routes match the whole path: one more letter, a trailing slash, a non-digit or a further
  // segment each make it unknown.
  for (const char* path : {"/hellox", "/hello/", "/echo/x", "/", "/echo/1/2"}) {
    const auto answer = c->Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
  }
  // start() adds no HEAD route: the GET route answers it, with the body left out.
  const auto head = c->Head("/hello");
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  RawConnection connection(server->port());
  std::string requests;
  for (int i = 1; i <= 3; ++i)
    requests += "GET /echo/" + std::to_string(i) + "?q=x" + std::to_string(i) + " HTTP/1.1\r\n" +
                host() + "\r\n";
  // All three requests go out in one send(), before any answer has been read.
  connection.send(requests);
  const std::string answers = connection.read_until(
      [](const std::string& got) { return got.find("echo 3 x3") != std::string::npos; });
  const auto first = answers.find("echo 1 x1");
  const auto second = answers.find("echo 2 x2");
  const auto third = answers.find("echo 3 x3");
  ASSERT_NE(third, std::string::npos) << answers;
  // A missing answer fails here too: find() then gives npos, the largest value, which cannot be
  // less than the position after it.
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

// The server's end of the connection whose client end is `client_fd`.
int server_end_of(int client_fd) {
  // Client and server run in one process, so the accepted socket is among this process's own
  // descriptors. It is the one whose peer has the address and port that the client's end is bound
  // to.
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  ::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &length);
  DIR* fds = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    // getpeername() fails for files, pipes and listening sockets, which drops them from the
    // search.
    if (fd != client_fd &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
        peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      found = fd;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

TEST_F(HttpServerTest, AnswersGoOutWithNagleOff) {
  start();
  RawConnection connection(server->port());
  for (int i = 1; i <= 2; ++i) {
    connection.send("GET /hello HTTP/1.1\r\n" + host() + "\r\n");
    // The connection keeps all it has received, so the second round must wait for two greetings;
    // looking for one would be satisfied by the first answer. Having been answered, the connection
    // is surely accepted and can be found below.
    connection.read_until([&](const std::string& got) {
      std::size_t count = 0;
      for (auto at = got.find("hello"); at != std::string::npos; at = got.find("hello", at + 1))
        ++count;
      return count >= static_cast<std::size_t>(i);
    });
  }
  const int fd = server_end_of(connection.fd());
  ASSERT_GE(fd, 0);
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_NE(nodelay, 0);
}

TEST_F(HttpServerTest, BusyWorkersQueueAFewRequestsAndRefuseMoreWith503) {
  start();
  // The client library's first use sets up what it shares between threads.
  ASSERT_EQ(client()->Get("/hello")->status, 200);
  const HttpLimits limits = test_limits();
  std::vector<std::thread> held;
  std::vector<int> statuses(limits.workers + limits.waiting, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes its own
    // element of `statuses`, which therefore needs no lock.
    held.emplace_back([&, i] {
      // Spreads the six over two addresses, three on each, since the server also caps the
      // connections of one address.
      const auto answer = client(i % 2 ? "127.0.0.3" : "127.0.0.4")->Get("/held");
      statuses[i] = answer ? answer->status : -1;
    });
  }
  // Both workers are now blocked in the gate; the other four requests are queued or still on their
  // way.
  gate.wait_for_waiting(static_cast<int>(limits.workers));
  // One more request at a time until one is refused: those before it may
  // still find a place in the queue while the held ones arrive, however slow
  // the machine, and then wait with them.
  std::mutex mutex;
  std::vector<int> extra;
  std::vector<std::thread> extras;
  const auto refused = [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    return std::count(extra.begin(), extra.end(), 503) > 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!refused() && std::chrono::steady_clock::now() < deadline) {
    // An extra request that finds a place blocks until the gate opens, so each needs a thread of
    // its own.
    extras.emplace_back([&] {
      const auto answer = client()->Get("/held");
      const std::lock_guard<std::mutex> lock(mutex);
      extra.push_back(answer ? answer->status : -1);
    });
    // Gives the new request up to half a second (50 looks of 10 ms) to be refused before another
    // is sent.
    for (int look = 0; look < 50 && !refused(); ++look) std::this_thread::sleep_for(10ms);
  }
  const bool any_refused = refused();
  // Must come before the joins: the threads wait for answers that the gate holds back.
  gate.release();
  for (std::thread& t : held) t.join();
  for (std::thread& t : extras) t.join();
  EXPECT_TRUE(any_refused);
  // Exactly as many requests as the workers and the queue hold were answered;
  // every other one was refused with 503.
  statuses.insert(statuses.end(), extra.begin(), extra.end());
  // With one extra request there are seven statuses: six of 200 and one of 503. The sums hold
  // whichever request was refused, even if an extra took the place of one of the first six.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200),
            static_cast<std::ptrdiff_t>(limits.workers + limits.waiting));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503),
            static_cast<std::ptrdiff_t>(statuses.size() - limits.workers - limits.waiting));
}

TEST_F(HttpServerTest, AHeldBackAnswerHoldsNoWorker) {
  HttpLimits limits = test_limits();
  // With a single worker, an answer that kept it during its delay would also keep the /hello below
  // waiting.
  limits.workers = 1;
  start(limits);
  // The client library's first use sets up what it shares between threads.
  ASSERT_EQ(client()->Get("/hello")->status, 200);
  std::atomic<bool> late_answered{false};
  std::thread late([&] {
    const auto answer = client("127.0.0.3")->Get("/late");
    late_answered = answer && answer->status == 200;
  });
  std::this_thread::sleep_for(300ms);  // the late one's worker has returned by now
  const auto answer = client()->Get("/hello");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // /hello came back while the late answer was still held, so the two did not wait for each other.
  EXPECT_FALSE(late_answered) << "the held-back answer did not wait";
  late.join();
  EXPECT_TRUE(late_answered);
}

TEST_F(HttpServerTest, ALongBodyIsMadePieceByPieceAsTheClientTakesIt) {
  start();
  // 16 MiB: far more than the sockets' buffers hold for a client that stops reading.
  constexpr int kPieces = 512;
  RawConnection connection(server->port());
  connection.send("GET /pieces/" + std::to_string(kPieces) + " HTTP/1.1\r\n" + host() + "\r\n");
  const std::string head = connection.read_until(
      [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  ASSERT_EQ(first_status(head), 200) << head.substr(0, 200);
  // The client has read no more than the headers and what came with them, so the server must have
  // stopped asking for pieces once the buffers were full.
  EXPECT_LT(pieces.made, kPieces) << "the whole body was made before it began to go out";
  const std::string headers = head.substr(0, head.find("\r\n\r\n"));
  EXPECT_THAT(headers, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(headers, Not(HasSubstr("Content-Length")));

  const std::string all = connection.read_until(ends_chunked_body, 60s);
  EXPECT_TRUE(ends_chunked_body(all)) << "the body did not arrive whole";
  // Headers and chunk framing come on top of the body, hence greater. This also catches an empty
  // piece sent as a chunk of size 0: that would end the body early and leave `all` too short.
  EXPECT_GT(all.size(), Pieces::whole(kPieces).size());
  EXPECT_EQ(pieces.made, kPieces);
  // The server may let go of the body a little after its last bytes have arrived, so the count is
  // awaited rather than read once.
  const auto deadline = Clock::now() + 30s;
  while (pieces.released == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pieces.released, 1);
}

TEST_F(HttpServerTest, PiecesArriveInOrderAndAFailingPieceCutsTheAnswerShort) {
  start();
  const auto whole = client()->Get("/pieces/9");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, Pieces::whole(9));
  // Pieces 0 to 3 are made, 128 KiB in all, and then the source throws. The status may already be
  // sent by then, so the client can learn of the failure only from a chunked body that lacks its
  // last chunk.
  pieces.fail_at = 4;
  const auto cut = client()->Get("/pieces/9");
  EXPECT_FALSE(cut) << "an answer cut short looked whole: " << cut->body.size() << " bytes";
  EXPECT_EQ(client()->Get("/hello")->status, 200);
}

TEST_F(HttpServerTest, AClientLeavingInTheMiddleOfABodyReleasesIt) {
  start();
  {
    // Leaving this scope closes the socket with most of the body still unread.
    RawConnection connection(server->port());
    connection.send("GET /pieces/512 HTTP/1.1\r\n" + host() + "\r\n");
    connection.read_until(
        [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  }
  const auto deadline = Clock::now() + 30s;
  while (pieces.released == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pieces.released, 1);
  // The server stopped asking for pieces once the client was gone, instead of making the rest for
  // nobody.
  EXPECT_LT(pieces.made, 512);
  EXPECT_EQ(client()->Get("/hello")->status, 200);
}

TEST(HttpServer, AnAddressInUseIsAnErrorNamingIt) {
  auto router =
      std::make_shared<HttpRouter>([](const HttpRequest&, int status, const std::string& why) {
        return text_response(status, why);
      });
  // Stays alive to the end of the test, so its port is still taken when the second server tries
  // it.
  HttpServer first(HttpServerConfig{}, router);
  HttpServerConfig second;
  second.port = first.port();
  try {
    HttpServer taken(second, router);
    FAIL() << "a second server bound the same port";
  } catch (const std::runtime_error& e) {
    // Compares the beginning only; the system's own reason follows the colon.
    EXPECT_THAT(e.what(),
                StartsWith("cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": "));
  }
}

struct ContentType {
  const char* type;
  bool json;
};

TEST(HttpMessage, OnlyJsonIsJson) {
  // The type must match whole, whatever its case. The one parameter taken is a UTF-8 charset, bare
  // or quoted; another charset or another parameter makes it not JSON here, and so does an empty
  // type.
  const ContentType cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"UTF-8\"", true},
      {"application/jsonfoo", false},
      {"application/json-patch+json", false},
      {"application/json; charset=latin1", false},
      {"application/json; boundary=x", false},
      {"text/json", false},
      {"", false},
  };
  for (const ContentType& c : cases) EXPECT_EQ(is_json_content_type(c.type), c.json) << c.type;
}

}  // namespace
