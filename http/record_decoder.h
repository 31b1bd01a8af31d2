#pragma once

#include <cstddef>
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
// `plugin` outlives the decoder.
RecordDecoder plugin_decoder(const Plugin& plugin);

// The stored records of one device from `from` to `to` (both included, the
// records' own times), oldest first; `each` returns false to stop early.
using RecordVisitor =
    std::function<bool(std::time_t time, const unsigned char* record, std::size_t length)>;
using RecordSource = std::function<void(unsigned data_id, std::time_t from, std::time_t to,
                                        const RecordVisitor& each)>;
