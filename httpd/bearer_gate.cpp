/*
 * Checks the bearer token of each request and slows clients that keep failing. A failure is
 * counted per client address, answered with 401 and a growing delay, and gathered into a summary
 * line written at most once per interval while the gate lives. The client table and the counters
 * are shared by all requests under one mutex.
 */
#include "httpd/bearer_gate.h"

#include <algorithm>

namespace {

constexpr std::size_t kAddressesLogged = 8;
const std::string kScheme = "Bearer ";

}  // namespace

// The loop covers all of `expected` and gathers differences instead of stopping at the first, so
// its length does not tell how much of a guess was right. A wrong length sets `differ` at the
// start; missing characters are compared as 0.
bool same_token(const std::string& given, const std::string& expected) {
  volatile unsigned char differ = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    differ = differ | (g ^ static_cast<unsigned char>(expected[i]));
  }
  return differ == 0;
}

BearerGate::BearerGate(std::string token, std::function<void(const std::string&)> log)
    : BearerGate(std::move(token), std::move(log), Pace{}, &Clock::now) {}

BearerGate::BearerGate(std::string token, std::function<void(const std::string&)> log, Pace pace,
                       std::function<Clock::time_point()> now)
    : token_(std::move(token)),
      log_(std::move(log)),
      pace_(pace),
      now_(std::move(now)),
      logged_(now_() - pace_.log_every) {}  // the first failure is logged at once

// Failures still uncounted in the log are written here whatever the interval, so whatever `log_`
// uses must outlive the gate.
BearerGate::~BearerGate() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (unlogged_ > 0) log_now(now_());
}

bool BearerGate::admits(const HttpRequest& request, HttpResponse& refusal) {
  const std::string auth = request.header("Authorization");
  // The strict `>` means that a header with the scheme but no token is not taken as a bearer
  // attempt.
  const bool bearer =
      auth.size() > kScheme.size() && same_word(auth.substr(0, kScheme.size()), kScheme);
  const bool good = bearer && same_token(auth.substr(kScheme.size()), token_);
  const auto now = now_();
  const std::lock_guard<std::mutex> lock(mutex_);
  auto known = clients_.find(request.client);
  if (known != clients_.end() && now - known->second.last > pace_.forget_after)
    known->second.failures = 0;
  // A right token clears the client's failures but never adds an entry, so the table holds only
  // addresses that have failed.
  if (good) {
    if (known != clients_.end()) known->second.failures = 0;
    return true;
  }
  if (known == clients_.end()) {
    // A full table gives up the entry whose last failure is oldest, which keeps memory bounded
    // however many addresses appear. `pace_.clients` must be at least 1, so that there is an entry
    // to erase.
    if (clients_.size() >= pace_.clients) {
      const auto quietest = std::min_element(
          clients_.begin(), clients_.end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      clients_.erase(quietest);
    }
    known = clients_.emplace(request.client, Client{}).first;
  }
  Client& client = known->second;
  client.last = now;
  ++client.unlogged;
  ++unlogged_;
  // Read before the increment, so the first failure waits `first_delay` times 1, the second times
  // 2, the third times 4, up to `max_delay`. The limit of 16 keeps the shift in range.
  const unsigned doublings = std::min(client.failures, 16U);
  ++client.failures;
  refusal.delay =
      std::min<std::chrono::milliseconds>(pace_.max_delay, pace_.first_delay * (1L << doublings));
  refusal.status = 401;
  refusal.set_header("WWW-Authenticate",
                     bearer ? "Bearer error=\"invalid_token\"" : std::string("Bearer"));
  if (now - logged_ >= pace_.log_every) log_now(now);
  return false;
}

// Writes out failures that no later failure has come to report, once the interval has passed.
void BearerGate::log_if_due() {
  const auto now = now_();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (unlogged_ > 0 && now - logged_ >= pace_.log_every) log_now(now);
}

// The caller holds `mutex_`, and `log_` runs under it, so the callback must not call back into the
// gate.
void BearerGate::log_now(Clock::time_point now) {
  std::vector<std::pair<unsigned, std::string>> counts;
  for (auto& [address, client] : clients_) {
    if (client.unlogged > 0) counts.emplace_back(client.unlogged, address);
    client.unlogged = 0;
  }
  // Highest count first, equal counts by address. With ten addresses, eight are named and the line
  // ends in "and 2 more addresses".
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::string line = std::to_string(unlogged_) + " request" + (unlogged_ == 1 ? "" : "s") +
                     " without the right token since the last such line, from ";
  for (std::size_t i = 0; i < counts.size() && i < kAddressesLogged; ++i)
    line += (i == 0 ? "" : ", ") + counts[i].second + " (" + std::to_string(counts[i].first) + ")";
  if (counts.size() > kAddressesLogged)
    line += " and " + std::to_string(counts.size() - kAddressesLogged) + " more addresses";
  unlogged_ = 0;
  logged_ = now;
  log_(line);
}
