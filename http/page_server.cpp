#include "http/page_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>

#include "core/command_request.h"
#include "core/config.h"
#include "core/control_command.h"
#include "core/round_values.h"
#include "history/record_time.h"
#include "http/alarm_api.h"
#include "http/page_assets.h"

namespace {

// Bounds of a request, beyond the server's own.
constexpr std::size_t kMaxPath = 256;
constexpr std::size_t kMaxParams = 8;
constexpr std::size_t kMaxParamLength = 128;
constexpr std::size_t kMaxBody = 1024;  // the server refuses a longer body with 413
constexpr int kMaxCommandsAtOnce = 2;
// Decoded rounds kept for the trends: about half a kilobyte each.
constexpr std::size_t kMaxDecoded = 8192;
// A command waits for its bus and then for the unit's answer.
constexpr auto kCommandPatience = std::chrono::seconds(20);

const char* const kJson = "application/json; charset=utf-8";
const char* const kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct AssetType {
  const char* suffix;
  const char* type;
};
constexpr AssetType kAssetTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
};

const char* content_type_of(const std::string& name) {
  for (const AssetType& row : kAssetTypes) {
    const std::size_t n = std::strlen(row.suffix);
    if (name.size() >= n && name.compare(name.size() - n, n, row.suffix) == 0) return row.type;
  }
  return "application/octet-stream";
}

HttpResponse api_reply(int status, const Json::Value& body) {
  HttpResponse res;
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.content_type = kJson;
  res.body = compact_json(body) + "\n";
  return res;
}

HttpResponse api_answer(const ApiAnswer& answer) {
  return api_reply(answer.status, answer.body);
}

HttpResponse api_error(int status, const std::string& why) {
  Json::Value body(Json::objectValue);
  body["error"] = why;
  return api_reply(status, body);
}

// An error as the path's client reads it: JSON under /api/, text elsewhere.
HttpResponse page_error(const HttpRequest& req, int status, const std::string& why) {
  HttpResponse res = req.path.compare(0, 5, "/api/") == 0 ? api_error(status, why)
                                                          : text_response(status, why + "\n");
  return res;
}

Json::Value time_value(const std::optional<RoundTime>& time) {
  return time ? Json::Value(time->text) : Json::Value();
}

// The host's zone as the page says it: its offset from UTC now, in seconds
// and as "UTC+01:00" with the zone's abbreviation.
void time_zone_of_host(Json::Value& body) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long offset = local.tm_gmtoff;
  char text[32];
  std::snprintf(text, sizeof text, "UTC%c%02ld:%02ld", offset < 0 ? '-' : '+',
                std::labs(offset) / 3600, std::labs(offset) % 3600 / 60);
  body["utc_offset_s"] = static_cast<Json::Int64>(offset);
  body["time_zone"] =
      std::string(text) + (local.tm_zone ? std::string(" (") + local.tm_zone + ")" : "");
}

// What the page needs of a device type's profile: each value's key, id,
// English name, unit and decimals, each alarm input's key, id, name and
// category.
Json::Value page_profile(const DeviceProfile& profile) {
  Json::Value body(Json::objectValue);
  body["type"] = profile.type;
  body["model"] = profile.model;
  Json::Value& values = body["values"] = Json::Value(Json::arrayValue);
  for (const ProfileValue& value : profile.values) {
    Json::Value row(Json::objectValue);
    row["key"] = value.key;
    row["id"] = value.id;
    row["name"] = value.name;
    if (!value.unit.empty()) row["unit"] = value.unit;
    if (value.is_number()) row["decimals"] = value.decimals;
    values.append(row);
  }
  Json::Value& alarms = body["alarms"] = Json::Value(Json::arrayValue);
  for (const ProfileAlarm& alarm : profile.alarms) {
    Json::Value row(Json::objectValue);
    row["key"] = alarm.key;
    row["id"] = alarm.id;
    row["name"] = alarm.name;
    row["category"] = alarm.category;
    alarms.append(row);
  }
  return body;
}

// The few values a unit's card shows, by the ids of its profile, from the
// last round's values: power, return-air temperature and humidity with their
// setpoints. Empty where a value is missing.
Json::Value unit_summary(const RoundValues* round) {
  Json::Value summary(Json::objectValue);
  if (round == nullptr) return summary;
  const DeviceProfile& profile = *round->profile;
  struct Shown {
    const char* member;
    const char* id;
  };
  static constexpr Shown kShown[] = {
      {"temperature", "return_air_temperature"},
      {"temperature_setpoint", "return_air_temperature_setpoint"},
      {"humidity", "return_air_humidity"},
      {"humidity_setpoint", "return_air_humidity_setpoint"},
      {"power", "power"},
  };
  for (const Shown& shown : kShown) {
    const ProfileValue* value = profile.value_by_id(shown.id);
    if (value == nullptr) continue;
    const auto slot = static_cast<std::size_t>(value - profile.values.data());
    if (value->is_number()) {
      // As the values object shows it: at the unit's precision.
      if (!std::isnan(round->numbers[slot]))
        summary[shown.member] = single_precision(round->numbers[slot]);
    } else if (const std::string* text = round->text(slot)) {
      const std::string* id = value->state_id(*text);
      summary[shown.member] = id ? *id : *text;
    }
  }
  return summary;
}

std::string read_whole(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  return found ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
               : std::string();
}

}  // namespace

bool parse_query_time(const std::string& text, bool end, std::time_t& time) {
  if (!text.empty() && text.size() <= 12 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    time = static_cast<std::time_t>(std::stoll(text));
    return true;
  }
  try {
    time = static_cast<std::time_t>(local_seconds(parse_local_time(text, end)));
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

PageBounds page_bounds() {
  PageBounds bounds;
  bounds.http.max_body = kMaxBody;
  return bounds;
}

struct PageServer::Impl {
  Impl(const PageConfig& c, PageSources s, const PageBounds& b)
      : config(c),
        sources(std::move(s)),
        bounds(b),
        gate(
            config.token, [](const std::string& line) { std::cerr << "http: " << line << "\n"; },
            bounds.token, &BearerGate::Clock::now) {}

  std::shared_ptr<HttpRouter> routes();
  bool within_bounds(const HttpRequest& req, HttpResponse& res) const;
  const DeviceRef* device_of(const HttpRequest& req, HttpResponse& res) const;
  HttpResponse devices() const;
  HttpResponse profile(const HttpRequest& req) const;
  HttpResponse values(const HttpRequest& req) const;
  HttpResponse alarms(const HttpRequest& req) const;
  HttpResponse alarm_history(const HttpRequest& req) const;
  HttpResponse acknowledge(const HttpRequest& req);
  // Commands on and the token given: true; else false with the refusal.
  bool authorized(const HttpRequest& req, HttpResponse& refused);
  HttpResponse history(const HttpRequest& req);
  std::vector<double> decoded(const DeviceRef& device, const std::vector<std::string>& keys,
                              std::time_t time, const std::string& record);
  HttpResponse command(const HttpRequest& req);
  HttpResponse asset(const std::string& name) const;
  HttpResponse chart() const;

  PageConfig config;
  PageSources sources;
  PageBounds bounds;
  BearerGate gate;
  // The numeric values of decoded rounds, in the order of the type's keys
  // (NaN where a round has none), the oldest forgotten first. The lock is
  // held to look up and to store, never while a round is decoded.
  std::mutex decoded_mutex;
  using DecodedKey = std::tuple<unsigned, std::time_t, std::size_t>;  // data id, time, digest
  std::map<DecodedKey, std::vector<double>> decoded_rounds;
  std::deque<DecodedKey> decoded_order;
  std::atomic<int> commands_under_way{0};
  std::unique_ptr<HttpServer> server;  // last: stopped before what its handlers use goes
};

bool PageServer::Impl::within_bounds(const HttpRequest& req, HttpResponse& res) const {
  if (req.path.size() > kMaxPath) {
    res =
        page_error(req, 414, "the path is longer than " + std::to_string(kMaxPath) + " characters");
    return false;
  }
  if (req.query.size() > kMaxParams) {
    res = page_error(req, 400, "more than " + std::to_string(kMaxParams) + " query parameters");
    return false;
  }
  for (const auto& [name, value] : req.query) {
    if (name.size() > kMaxParamLength || value.size() > kMaxParamLength) {
      res = page_error(
          req, 400,
          "a query parameter longer than " + std::to_string(kMaxParamLength) + " characters");
      return false;
    }
  }
  return true;
}

const DeviceRef* PageServer::Impl::device_of(const HttpRequest& req, HttpResponse& res) const {
  const std::string& id = req.matches[1];
  const unsigned long long number = std::stoull(id);  // the route allows 1 to 10 digits
  for (const DeviceRef& device : sources.devices) {
    if (device.data_id == number) return &device;
  }
  res = api_error(404, "the site has no device " + id);
  return nullptr;
}

HttpResponse PageServer::Impl::devices() const {
  Json::Value body(Json::objectValue);
  Json::Value& list = body["devices"] = Json::Value(Json::arrayValue);
  for (const DeviceStatus& status : sources.site.devices()) {
    Json::Value device(Json::objectValue);
    device["data_id"] = status.device.data_id;
    device["type"] = status.device.type;
    device["link"] = status.device.link;
    device["slave"] = status.device.slave;
    // The site's own name for it where it gave one.
    device["label"] =
        status.device.given_label.empty() ? status.device.label : status.device.given_label;
    device["name"] = status.device.label;
    device["state"] = to_string(status.state);
    const std::string reason = sources.board.offline_reason(status.device.data_id);
    if (status.state == DeviceState::offline && !reason.empty()) device["reason"] = reason;
    Json::Value& counters = device["counters"] = Json::Value(Json::objectValue);
    counters["rounds_completed"] = static_cast<Json::Int64>(status.rounds_completed);
    counters["rounds_abandoned"] = static_cast<Json::Int64>(status.rounds_abandoned);
    const FailureCounts& f = status.failures;
    const std::pair<const char*, long> failures[] = {
        {"timeout", f.timeout},       {"crc", f.crc},
        {"exception", f.exception},   {"wrong_slave", f.wrong_slave},
        {"bad_answer", f.bad_answer}, {"io", f.io},
    };
    Json::Value& failed = counters["failed_exchanges"] = Json::Value(Json::objectValue);
    for (const auto& [name, count] : failures) failed[name] = static_cast<Json::Int64>(count);
    device["last_round"] = time_value(status.last_round);
    if (status.last_round)
      device["last_round_s"] = static_cast<Json::Int64>(status.last_round->seconds);
    const auto round = sources.board.values(status.device.data_id);
    device["summary"] = unit_summary(round.get());
    device["last_round_ms"] =
        status.last_round_duration
            ? Json::Value(
                  std::chrono::duration<double, std::milli>(*status.last_round_duration).count())
            : Json::Value();
    const AlarmSet alarms = sources.site.alarms(status.device.data_id);
    device["alarms_known"] = alarms.known;
    device["active_alarms"] = static_cast<Json::UInt>(alarms.active.size());
    device["unacknowledged_alarms"] =
        static_cast<Json::UInt>(std::count_if(alarms.active.begin(), alarms.active.end(),
                                              [](const ActiveAlarm& alarm) { return !alarm.ack; }));
    list.append(device);
  }
  body["now_s"] = static_cast<Json::Int64>(std::time(nullptr));
  return api_reply(200, body);
}

HttpResponse PageServer::Impl::profile(const HttpRequest& req) const {
  HttpResponse res;
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return res;
  const auto found = sources.profiles.find(device->type);
  if (found == sources.profiles.end() || !found->second) {
    return api_error(404, "no device profile of a " + device->type + " lies beside its plug-in");
  }
  return api_reply(200, page_profile(*found->second));
}

HttpResponse PageServer::Impl::values(const HttpRequest& req) const {
  HttpResponse res;
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return res;
  const auto values = sources.board.values(device->data_id);
  if (!values) {
    std::string why = device->label + " has completed no round yet";
    const std::string reason = sources.board.offline_reason(device->data_id);
    if (!reason.empty()) why += "; it is offline: " + reason;
    return api_error(503, why);
  }
  return api_reply(200, round_values(*device, *values));
}

HttpResponse PageServer::Impl::alarms(const HttpRequest& req) const {
  HttpResponse res;
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return res;
  return api_answer(active_alarms_answer(*device, sources.site.alarms(device->data_id)));
}

HttpResponse PageServer::Impl::alarm_history(const HttpRequest& req) const {
  HttpResponse res;
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return res;
  std::map<std::string, std::string> query;
  for (const auto& [name, value] : req.query) query[name] = value;
  return api_answer(alarm_history_answer(*device, query, sources.alarm_log, std::time(nullptr)));
}

HttpResponse PageServer::Impl::acknowledge(const HttpRequest& req) {
  HttpResponse res;
  if (!authorized(req, res)) return res;
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return res;
  return api_answer(acknowledge_answer(sources.site, *device, req.matches[2], config.token_name));
}

bool PageServer::Impl::authorized(const HttpRequest& req, HttpResponse& refused) {
  if (!config.commands) {
    refused =
        api_error(403, "commands are off: the site's http section does not set commands true");
    return false;
  }
  refused = api_error(401, "a command needs the site's token (Authorization: Bearer TOKEN)");
  return gate.admits(req, refused);
}

HttpResponse PageServer::Impl::history(const HttpRequest& req) {
  HttpResponse res;
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return res;
  if (!sources.history || !sources.decode) return api_error(503, "this site keeps no history");
  for (const auto& [name, value] : req.query) {
    if (name != "key" && name != "from" && name != "to")
      return api_error(400, quoted_input(name) + " is not a parameter of history (key, from, to)");
  }
  const std::string key = req.param("key");
  const auto& keys = sources.numeric_keys[device->type];
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    return api_error(400, key.empty()
                              ? "key is missing: one of the device's numeric values"
                              : quoted_input(key) + " is not a numeric value of a " + device->type);
  }
  std::time_t to = std::time(nullptr);
  std::time_t from = 0;
  std::optional<HttpResponse> refused;
  const auto read_time = [&](const char* name, std::time_t& time) {
    if (parse_query_time(req.param(name), std::strcmp(name, "to") == 0, time)) return true;
    refused = api_error(400, std::string(name) + ": " + quoted_input(req.param(name)) +
                                 " is no time (seconds since 1970, or local time "
                                 "YYYY-MM-DD[ HH:MM[:SS]])");
    return false;
  };
  if (req.has_param("to") && !read_time("to", to)) return *refused;
  // Unless asked otherwise, what the database holds of the last hour: from
  // its first record in that hour.
  const bool from_first_record = !req.has_param("from");
  from = to - 3600;
  if (!from_first_record && !read_time("from", from)) return *refused;
  if (from > to) return api_error(400, "from is after to");
  if (to - from > kMaxTrendSeconds) {
    return api_error(
        400, "the range is longer than " + std::to_string(kMaxTrendSeconds / 86400) + " days");
  }

  try {
    // The range starts at the first record the hour holds, so that it is
    // thinned as the same range asked for by its bounds would be.
    if (from_first_record) {
      sources.history(device->data_id, from, to,
                      [&](std::time_t time, const unsigned char*, std::size_t) {
                        from = time;
                        return false;
                      });
    }
  } catch (const std::runtime_error& e) {
    return api_error(503, std::string("the history cannot be read: ") + e.what());
  }

  // Thinned before decoding: the first record of each of at most
  // kMaxTrendPoints spans of time. The spans are whole multiples of their
  // length since the epoch, so that a window that moves on keeps the records
  // it had and finds them decoded.
  const std::time_t span =
      std::max<std::time_t>(1, (to - from + static_cast<std::time_t>(kMaxTrendPoints) - 1) /
                                   static_cast<std::time_t>(kMaxTrendPoints - 1));
  struct Kept {
    std::time_t time;
    std::string record;
  };
  std::vector<Kept> kept;
  long long records = 0;
  std::time_t last_bucket = -1;
  try {
    sources.history(
        device->data_id, from, to,
        [&](std::time_t time, const unsigned char* record, std::size_t length) {
          ++records;
          const std::time_t bucket = time / span;
          if (bucket != last_bucket && kept.size() < kMaxTrendPoints) {
            last_bucket = bucket;
            kept.push_back({time, std::string(reinterpret_cast<const char*>(record), length)});
          }
          return true;
        });
  } catch (const std::runtime_error& e) {
    return api_error(503, std::string("the history cannot be read: ") + e.what());
  }
  const std::size_t index =
      static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
  Json::Value body(Json::objectValue);
  body["data_id"] = device->data_id;
  body["key"] = key;
  body["from"] = local_time_text(from);
  body["to"] = local_time_text(to);
  body["from_s"] = static_cast<Json::Int64>(from);
  body["to_s"] = static_cast<Json::Int64>(to);
  body["records"] = static_cast<Json::Int64>(records);
  Json::Value& points = body["points"] = Json::Value(Json::arrayValue);
  for (const Kept& k : kept) {
    const std::vector<double> values = decoded(*device, keys, k.time, k.record);
    if (std::isnan(values[index])) continue;
    Json::Value point(Json::arrayValue);
    point.append(static_cast<Json::Int64>(k.time));
    point.append(values[index]);
    points.append(point);
  }
  return api_reply(200, body);
}

std::vector<double> PageServer::Impl::decoded(const DeviceRef& device,
                                              const std::vector<std::string>& keys,
                                              std::time_t time, const std::string& record) {
  const DecodedKey id{device.data_id, time, std::hash<std::string>()(record)};
  {
    const std::lock_guard<std::mutex> lock(decoded_mutex);
    const auto found = decoded_rounds.find(id);
    if (found != decoded_rounds.end()) return found->second;
  }
  const Json::Value snapshot =
      sources.decode(device, reinterpret_cast<const unsigned char*>(record.data()), record.size());
  // As the values object renders them: at the unit's precision.
  const Json::Value values = round_values(device, RoundTime{time, ""}, snapshot)["values"];
  std::vector<double> numbers;
  numbers.reserve(keys.size());
  for (const std::string& key : keys) {
    const Json::Value& value = values[key];
    numbers.push_back(value.isNumeric() ? value.asDouble() : std::nan(""));
  }
  const std::lock_guard<std::mutex> lock(decoded_mutex);
  if (decoded_rounds.emplace(id, numbers).second) {
    decoded_order.push_back(id);
    if (decoded_order.size() > kMaxDecoded) {
      decoded_rounds.erase(decoded_order.front());
      decoded_order.pop_front();
    }
  }
  return numbers;
}

HttpResponse PageServer::Impl::command(const HttpRequest& req) {
  HttpResponse refused;
  if (!authorized(req, refused)) return refused;
  HttpResponse res;
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return res;
  if (!is_json_content_type(req.header("Content-Type")))
    return api_error(415, "the request must be JSON (Content-Type: application/json)");
  const CommandRequest request =
      parse_command_request(req.body, RequestRules{"http", false, config.raw_commands, kMaxBody});
  if (!request.error.empty()) return api_error(400, request.error);
  const std::vector<std::string>& words = request.words;
  ControlRequest control;
  try {
    control = parse_control(words);
  } catch (const std::invalid_argument& e) {
    return api_error(400, e.what());
  }
  if (commands_under_way.fetch_add(1) >= kMaxCommandsAtOnce) {
    --commands_under_way;
    return api_error(429, "other commands are under way; try again when they end");
  }
  // The outcome may come after we stopped waiting: it is shared, not ours.
  struct Waiting {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<CommandOutcome> outcome;
  };
  const auto waiting = std::make_shared<Waiting>();
  std::string text = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) text += " " + words[i];
  sources.site.command(device->data_id, control, "http", text,
                       [waiting](const CommandOutcome& outcome) {
                         std::lock_guard<std::mutex> lock(waiting->mutex);
                         waiting->outcome = outcome;
                         waiting->ended.notify_all();
                       });
  std::unique_lock<std::mutex> lock(waiting->mutex);
  const bool answered =
      waiting->ended.wait_for(lock, kCommandPatience, [&] { return waiting->outcome.has_value(); });
  --commands_under_way;
  if (!answered) {
    return api_error(504, "no outcome within " + std::to_string(kCommandPatience.count()) +
                              " s; the unit may still carry the command out");
  }
  if (waiting->outcome->busy) return api_error(429, waiting->outcome->reason);
  Json::Value body(Json::objectValue);
  body["data_id"] = device->data_id;
  body["command"] = text;
  body["result"] = waiting->outcome->result;
  body["confirmed"] = waiting->outcome->result == 1;
  body["sent"] = waiting->outcome->sent;
  body["reason"] = waiting->outcome->reason;
  return api_reply(200, body);
}

HttpResponse PageServer::Impl::asset(const std::string& name) const {
  for (std::size_t i = 0; i < kPageAssetCount; ++i) {
    if (name != kPageAssets[i].name) continue;
    HttpResponse res;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Content-Security-Policy", kPolicy);
    res.content_type = content_type_of(name);
    res.body = std::string(kPageAssets[i].content);
    return res;
  }
  return text_response(404, "no such file\n");
}

HttpResponse PageServer::Impl::chart() const {
  bool found = false;
  std::string script = read_whole(config.chart_js, found);
  HttpResponse res = found ? text_response(200, std::move(script))
                           : text_response(404, "Chart.js is not installed at " + config.chart_js +
                                                    " (Debian package libjs-chart.js)\n");
  if (found) res.content_type = "text/javascript; charset=utf-8";
  res.set_header("Cache-Control", "no-cache");
  return res;
}

std::shared_ptr<HttpRouter> PageServer::Impl::routes() {
  auto router = std::make_shared<HttpRouter>(&page_error);
  router->screen([this](const HttpRequest& req, HttpResponse& refusal) {
    return within_bounds(req, refusal);
  });
  const std::string id = R"(/api/devices/(\d{1,10}))";
  router->add("GET", "/api/devices", [this](const HttpRequest&) { return devices(); });
  router->add("GET", id + "/values", [this](const HttpRequest& req) { return values(req); });
  router->add("GET", id + "/profile", [this](const HttpRequest& req) { return profile(req); });
  router->add("GET", id + "/alarms", [this](const HttpRequest& req) { return alarms(req); });
  router->add("GET", id + "/alarms/history",
              [this](const HttpRequest& req) { return alarm_history(req); });
  router->add("POST", id + R"(/alarms/([0-9A-Za-z_.-]{1,32})/ack)",
              [this](const HttpRequest& req) { return acknowledge(req); });
  router->add("GET", id + "/history", [this](const HttpRequest& req) { return history(req); });
  router->add("POST", id + "/command", [this](const HttpRequest& req) { return command(req); });
  router->add("GET", "/api/site", [this](const HttpRequest&) {
    Json::Value body(Json::objectValue);
    body["commands"] = config.commands;
    body["history"] = static_cast<bool>(sources.history && sources.decode);
    body["max_points"] = static_cast<Json::UInt>(kMaxTrendPoints);
    body["max_range_s"] = static_cast<Json::Int64>(kMaxTrendSeconds);
    body["plugin_lines_dropped"] = static_cast<Json::UInt64>(QuietPluginLines::dropped());
    time_zone_of_host(body);
    return api_reply(200, body);
  });
  router->add("GET", "/", [this](const HttpRequest&) { return asset("index.html"); });
  router->add("GET", "/chart.js", [this](const HttpRequest&) { return chart(); });
  router->add("GET", R"(/([a-z]+\.(?:css|js)))",
              [this](const HttpRequest& req) { return asset(req.matches[1]); });
  return router;
}

PageServer::PageServer(const PageConfig& config, PageSources sources, PageBounds bounds)
    : impl_(std::make_unique<Impl>(config, std::move(sources), bounds)) {
  HttpServerConfig http;
  http.host = config.host;
  http.port = config.port;
  http.allowed_hosts = config.allowed_hosts;
  http.limits = impl_->bounds.http;
  http.default_headers = {{"X-Content-Type-Options", "nosniff"},
                          {"Referrer-Policy", "no-referrer"},
                          {"X-Frame-Options", "DENY"}};
  http.every_second = [impl = impl_.get()] { impl->gate.log_if_due(); };
  try {
    impl_->server = std::make_unique<HttpServer>(std::move(http), impl_->routes());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("http.listen: ") + e.what());
  }
}

PageServer::~PageServer() = default;

int PageServer::port() const {
  return impl_->server->port();
}

std::string PageServer::url() const {
  const std::string& host = impl_->config.host;
  return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port()) + "/";
}
