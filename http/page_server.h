#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/events.h"
#include "http/alarm_api.h"
#include "http/page_board.h"
#include "http/page_config.h"
#include "http/record_decoder.h"

// What the page's server reads and commands.
struct PageSources {
  SiteView& site;
  const PageBoard& board;
  std::vector<DeviceRef> devices;
  RecordSource history;  // null: the site keeps no history
  RecordDecoder decode;  // null: records cannot be read
  // The numeric keys of each device type's snapshot: what a trend can show.
  std::map<std::string, std::vector<std::string>> numeric_keys;
  AlarmLogSource alarm_log = {};  // null: the site keeps no history
};

// Bounds of what one request may ask.
constexpr std::size_t kMaxTrendPoints = 2000;
constexpr long kMaxTrendSeconds = 7L * 24 * 3600;

// The page and its API over HTTP, on threads of its own. Binds in the
// constructor (std::runtime_error naming the address when it cannot), serves
// until destroyed.
class PageServer {
 public:
  PageServer(const PageConfig& config, PageSources sources);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:8080/"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `given` equals `expected`, in a time that does not depend on where
// they first differ.
bool same_token(const std::string& given, const std::string& expected);

// A time as the page's query gives it: seconds since the epoch, or local time
// as the history's queries take it (fields left out are the start of what is
// given, or with `end` its last second). False when it does not parse or
// names no such moment.
bool parse_query_time(const std::string& text, bool end, std::time_t& time);
