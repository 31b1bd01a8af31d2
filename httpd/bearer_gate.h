#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "httpd/http_message.h"

// Lets through a request carrying "Authorization: Bearer TOKEN" and answers
// any other with 401. It remembers failures by client address: each failure
// of a client waits longer than its last (doubling, bounded), and the
// failures are logged at most once a minute with their count and addresses.
// The token itself is never logged.
class BearerGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Pace {
    std::chrono::milliseconds first_delay{250};  // the first failure's
    std::chrono::milliseconds max_delay{8000};
    std::chrono::seconds log_every{60};
    std::chrono::seconds forget_after{600};  // a client quiet this long starts afresh
    std::size_t clients = 1024;              // remembered at most; the quietest goes first
  };

  BearerGate(std::string token, std::function<void(const std::string& line)> log);
  BearerGate(std::string token, std::function<void(const std::string& line)> log, Pace pace,
             std::function<Clock::time_point()> now);
  ~BearerGate();  // logs what was not logged yet

  // True when the request carries the token; otherwise false and the 401
  // in `refusal` (its body is the caller's), held back for this client's failures.
  bool admits(const HttpRequest& request, HttpResponse& refusal);

  // Logs the failures counted since the last line, if a minute has passed.
  void log_if_due();

 private:
  struct Client {
    unsigned failures = 0;  // in a row, as the delay counts them
    unsigned unlogged = 0;
    Clock::time_point last;
  };
  void log_now(Clock::time_point now);

  const std::string token_;
  const std::function<void(const std::string&)> log_;
  const Pace pace_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Client> clients_;
  unsigned unlogged_ = 0;
  Clock::time_point logged_;
};

// Whether `given` equals `expected`, in a time that does not depend on where
// they first differ.
bool same_token(const std::string& given, const std::string& expected);
