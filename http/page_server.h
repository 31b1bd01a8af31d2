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
#include "httpd/bearer_gate.h"
#include "httpd/http_server.h"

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
  DeviceProfiles profiles = {};   // each type's, where one lies beside the plug-in
};

// Bounds of what one request may ask.
constexpr std::size_t kMaxTrendPoints = 2000;
constexpr long kMaxTrendSeconds = 7L * 24 * 3600;

// How much the page's server allows its clients, and how it slows a client
// that keeps sending wrong tokens.
struct PageBounds {
  HttpLimits http;
  BearerGate::Pace token;
};
PageBounds page_bounds();  // the page's own

// The page and its API over HTTP, on the bounded server. Binds in the
// constructor (std::runtime_error naming the address when it cannot), serves
// until destroyed. Its handlers take a request and give an answer, whatever
// carries them.
class PageServer {
 public:
  PageServer(const PageConfig& config, PageSources sources, PageBounds bounds = page_bounds());
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:8080/"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A time as the page's query gives it: seconds since the epoch, or local time
// as the history's queries take it (fields left out are the start of what is
// given, or with `end` its last second). False when it does not parse or
// names no such moment.
bool parse_query_time(const std::string& text, bool end, std::time_t& time);
