#pragma once

#include <memory>

#include "core/events.h"
#include "http/alarm_api.h"
#include "http/page_config.h"
#include "http/record_decoder.h"

// The commissioning page as a sink of `vornhost run`, set up by the site's
// "http" section: it keeps each device's last values and active alarms and
// serves them, with the history's trends, to a browser. Throws ConfigError
// for an address it cannot listen on. `decode` reads stored records;
// `history` and `alarm_log` may be null (a site without history).
std::shared_ptr<EventSink> make_page_sink(const PageConfig& config, SiteView& site,
                                          const std::vector<DeviceRef>& devices,
                                          DeviceProfiles profiles, RecordDecoder decode,
                                          RecordSource history, AlarmLogSource alarm_log = {});

// The sink's row in the program's table: section "http", also taking
// "history_db" (the history sink's database, read for the trends).
SinkKind page_sink_kind();
