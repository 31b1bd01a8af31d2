#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include <json/value.h>

#include "core/events.h"

class Plugin;

// A stored record's snapshot document, as the device's plug-in reads it; null
// when it reads none. The plug-in is the one place that knows what the
// record's bytes mean.
using RecordDecoder = std::function<Json::Value(const DeviceRef& device,
                                                const unsigned char* record, std::size_t length)>;

// Each record is handed to a fresh device of its type as a cached record (a
// device rebuilds its document only once a second). Safe from any thread;
// `plugin` outlives the decoder. What the plug-in prints while it decodes
// goes nowhere (see QuietPluginLines).
RecordDecoder plugin_decoder(const Plugin& plugin);

// While one lives, what its thread writes on std::cout (where the plug-in
// prints its diagnostic lines) is dropped and its lines counted; other
// threads' output goes on as before. A week's trend would otherwise print
// tens of kilobytes of the plug-in's lines per query.
class QuietPluginLines {
 public:
  QuietPluginLines();
  ~QuietPluginLines();
  QuietPluginLines(const QuietPluginLines&) = delete;
  QuietPluginLines& operator=(const QuietPluginLines&) = delete;

  // Lines dropped so far, by every thread.
  static std::uint64_t dropped();

 private:
  bool was_quiet_;
};

// The stored records of one device from `from` to `to` (both included, the
// records' own times), oldest first; `each` returns false to stop early.
using RecordVisitor =
    std::function<bool(std::time_t time, const unsigned char* record, std::size_t length)>;
using RecordSource = std::function<void(unsigned data_id, std::time_t from, std::time_t to,
                                        const RecordVisitor& each)>;
