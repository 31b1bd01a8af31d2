#include "http/page_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include <httplib.h>
#include <json/reader.h>

#include "core/config.h"
#include "core/control_command.h"
#include "core/round_values.h"
#include "history/record_time.h"
#include "http/alarm_api.h"
#include "http/page_assets.h"

namespace {

// Bounds of a request, beyond the library's own.
constexpr std::size_t kMaxPath = 256;
constexpr std::size_t kMaxParams = 8;
constexpr std::size_t kMaxParamLength = 128;
constexpr std::size_t kMaxBody = 1024;
constexpr int kThreads = 4;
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

// The page may send these commands; registers and signal codes stay with
// `vornhost control`.
struct PageCommand {
  const char* name;
  bool takes_value;
};
constexpr PageCommand kPageCommands[] = {
    {"on", false},
    {"off", false},
    {"temperature", true},
    {"humidity", true},
};

const char* content_type_of(const std::string& name) {
  for (const AssetType& row : kAssetTypes) {
    const std::size_t n = std::strlen(row.suffix);
    if (name.size() >= n && name.compare(name.size() - n, n, row.suffix) == 0) return row.type;
  }
  return "application/octet-stream";
}

void api_reply(httplib::Response& res, int status, const Json::Value& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(compact_json(body) + "\n", kJson);
}

void api_answer(httplib::Response& res, const ApiAnswer& answer) {
  api_reply(res, answer.status, answer.body);
}

void api_error(httplib::Response& res, int status, const std::string& why) {
  Json::Value body(Json::objectValue);
  body["error"] = why;
  api_reply(res, status, body);
}

Json::Value time_value(const std::optional<RoundTime>& time) {
  return time ? Json::Value(time->text) : Json::Value();
}

std::string read_whole(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  return found ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
               : std::string();
}

// What an error the library answers by itself means.
std::string status_text(int status) {
  switch (status) {
    case 400:
      return "the request is malformed";
    case 404:
      return "no such resource";
    case 405:
      return "the method is not allowed here";
    case 413:
      return "the request is longer than " + std::to_string(kMaxBody) + " bytes";
    case 414:
      return "the path is too long";
    default:
      return "HTTP status " + std::to_string(status);
  }
}

}  // namespace

bool same_token(const std::string& given, const std::string& expected) {
  volatile unsigned char differ = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    differ = differ | (g ^ static_cast<unsigned char>(expected[i]));
  }
  return differ == 0;
}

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

struct PageServer::Impl {
  Impl(const PageConfig& c, PageSources s) : config(c), sources(std::move(s)) {}

  void routes();
  bool within_bounds(const httplib::Request& req, httplib::Response& res) const;
  const DeviceRef* device_of(const httplib::Request& req, httplib::Response& res) const;
  void devices(httplib::Response& res) const;
  void values(const httplib::Request& req, httplib::Response& res) const;
  void alarms(const httplib::Request& req, httplib::Response& res) const;
  void alarm_history(const httplib::Request& req, httplib::Response& res) const;
  void acknowledge(const httplib::Request& req, httplib::Response& res);
  bool authorized(const httplib::Request& req, httplib::Response& res) const;
  void history(const httplib::Request& req, httplib::Response& res);
  const std::vector<double>& decoded(const DeviceRef& device, const std::vector<std::string>& keys,
                                     std::time_t time, const std::string& record);
  void command(const httplib::Request& req, httplib::Response& res);
  void asset(const std::string& name, httplib::Response& res) const;
  void chart(httplib::Response& res) const;

  PageConfig config;
  PageSources sources;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex history_mutex;  // one trend decoded at a time, and guards what follows
  // The numeric values of decoded rounds, in the order of the type's keys
  // (NaN where a round has none), the oldest forgotten first.
  using DecodedKey = std::tuple<unsigned, std::time_t, std::size_t>;  // data id, time, digest
  std::map<DecodedKey, std::vector<double>> decoded_rounds;
  std::deque<DecodedKey> decoded_order;
  std::atomic<int> commands_under_way{0};
  std::atomic<bool> ended{false};
};

bool PageServer::Impl::within_bounds(const httplib::Request& req, httplib::Response& res) const {
  if (req.path.size() > kMaxPath) {
    api_error(res, 414, "the path is longer than " + std::to_string(kMaxPath) + " characters");
    return false;
  }
  if (req.params.size() > kMaxParams) {
    api_error(res, 400, "more than " + std::to_string(kMaxParams) + " query parameters");
    return false;
  }
  for (const auto& [name, value] : req.params) {
    if (name.size() > kMaxParamLength || value.size() > kMaxParamLength) {
      api_error(res, 400,
                "a query parameter longer than " + std::to_string(kMaxParamLength) + " characters");
      return false;
    }
  }
  return true;
}

const DeviceRef* PageServer::Impl::device_of(const httplib::Request& req,
                                             httplib::Response& res) const {
  const std::string id = req.matches[1];
  const unsigned long long number = std::stoull(id);  // the route allows 1 to 10 digits
  for (const DeviceRef& device : sources.devices) {
    if (device.data_id == number) return &device;
  }
  api_error(res, 404, "the site has no device " + id);
  return nullptr;
}

void PageServer::Impl::devices(httplib::Response& res) const {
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
  api_reply(res, 200, body);
}

void PageServer::Impl::values(const httplib::Request& req, httplib::Response& res) const {
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return;
  const auto values = sources.board.values(device->data_id);
  if (!values) {
    std::string why = device->label + " has completed no round yet";
    const std::string reason = sources.board.offline_reason(device->data_id);
    if (!reason.empty()) why += "; it is offline: " + reason;
    api_error(res, 503, why);
    return;
  }
  api_reply(res, 200, *values);
}

void PageServer::Impl::alarms(const httplib::Request& req, httplib::Response& res) const {
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return;
  api_answer(res, active_alarms_answer(*device, sources.site.alarms(device->data_id)));
}

void PageServer::Impl::alarm_history(const httplib::Request& req, httplib::Response& res) const {
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return;
  std::map<std::string, std::string> query;
  for (const auto& [name, value] : req.params) query[name] = value;
  api_answer(res, alarm_history_answer(*device, query, sources.alarm_log, std::time(nullptr)));
}

void PageServer::Impl::acknowledge(const httplib::Request& req, httplib::Response& res) {
  if (!authorized(req, res)) return;
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return;
  api_answer(res, acknowledge_answer(sources.site, *device, req.matches[2], config.token_name));
}

void PageServer::Impl::history(const httplib::Request& req, httplib::Response& res) {
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return;
  if (!sources.history || !sources.decode) {
    api_error(res, 503, "this site keeps no history");
    return;
  }
  for (const auto& [name, value] : req.params) {
    if (name != "key" && name != "from" && name != "to") {
      api_error(res, 400, "\"" + name + "\" is not a parameter of history (key, from, to)");
      return;
    }
  }
  const std::string key = req.get_param_value("key");
  const auto& keys = sources.numeric_keys[device->type];
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    api_error(res, 400,
              key.empty() ? "key is missing: one of the device's numeric values"
                          : "\"" + key + "\" is not a numeric value of a " + device->type);
    return;
  }
  std::time_t to = std::time(nullptr);
  std::time_t from = 0;
  const auto read_time = [&](const char* name, std::time_t& time) {
    if (parse_query_time(req.get_param_value(name), std::strcmp(name, "to") == 0, time))
      return true;
    api_error(res, 400,
              std::string(name) + ": \"" + req.get_param_value(name) +
                  "\" is no time (seconds since 1970, or local time YYYY-MM-DD[ HH:MM[:SS]])");
    return false;
  };
  if (req.has_param("to") && !read_time("to", to)) return;
  from = to - 3600;  // the last hour unless asked otherwise
  if (req.has_param("from") && !read_time("from", from)) return;
  if (from > to) {
    api_error(res, 400, "from is after to");
    return;
  }
  if (to - from > kMaxTrendSeconds) {
    api_error(res, 400,
              "the range is longer than " + std::to_string(kMaxTrendSeconds / 86400) + " days");
    return;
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
  const std::lock_guard<std::mutex> one_at_a_time(history_mutex);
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
    api_error(res, 503, std::string("the history cannot be read: ") + e.what());
    return;
  }
  const std::size_t index =
      static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
  Json::Value body(Json::objectValue);
  body["data_id"] = device->data_id;
  body["key"] = key;
  body["from"] = local_time_text(from);
  body["to"] = local_time_text(to);
  body["records"] = static_cast<Json::Int64>(records);
  Json::Value& points = body["points"] = Json::Value(Json::arrayValue);
  for (const Kept& k : kept) {
    const std::vector<double>& values = decoded(*device, keys, k.time, k.record);
    if (std::isnan(values[index])) continue;
    Json::Value point(Json::arrayValue);
    point.append(static_cast<Json::Int64>(k.time));
    point.append(values[index]);
    points.append(point);
  }
  api_reply(res, 200, body);
}

const std::vector<double>& PageServer::Impl::decoded(const DeviceRef& device,
                                                     const std::vector<std::string>& keys,
                                                     std::time_t time, const std::string& record) {
  const DecodedKey id{device.data_id, time, std::hash<std::string>()(record)};
  const auto found = decoded_rounds.find(id);
  if (found != decoded_rounds.end()) return found->second;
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
  if (decoded_order.size() >= kMaxDecoded) {
    decoded_rounds.erase(decoded_order.front());
    decoded_order.pop_front();
  }
  decoded_order.push_back(id);
  return decoded_rounds.emplace(id, std::move(numbers)).first->second;
}

bool PageServer::Impl::authorized(const httplib::Request& req, httplib::Response& res) const {
  if (!config.commands) {
    api_error(res, 403, "commands are off: the site's http section does not set commands true");
    return false;
  }
  static const std::string scheme = "Bearer ";
  const std::string auth = req.get_header_value("Authorization");
  const bool bearer = auth.size() > scheme.size() &&
                      std::equal(scheme.begin(), scheme.end(), auth.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                      });
  if (!bearer || !same_token(auth.substr(scheme.size()), config.token)) {
    api_error(res, 403, "a command needs the site's token (Authorization: Bearer TOKEN)");
    return false;
  }
  return true;
}

void PageServer::Impl::command(const httplib::Request& req, httplib::Response& res) {
  if (!authorized(req, res)) return;
  const DeviceRef* device = device_of(req, res);
  if (device == nullptr) return;
  if (req.body.size() > kMaxBody) {
    api_error(res, 413, "the request is longer than " + std::to_string(kMaxBody) + " bytes");
    return;
  }
  const std::string type = req.get_header_value("Content-Type");
  if (type.compare(0, 16, "application/json") != 0) {
    api_error(res, 415, "the request must be JSON (Content-Type: application/json)");
    return;
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = 8;
  Json::Value request;
  std::string errors;
  std::istringstream in(req.body);
  if (!Json::parseFromStream(builder, in, &request, &errors) || !request.isObject()) {
    api_error(res, 400, "the request is not a JSON object: {\"command\": ..., \"value\": ...}");
    return;
  }
  const std::string name = request["command"].isString() ? request["command"].asString() : "";
  const auto* form = std::find_if(std::begin(kPageCommands), std::end(kPageCommands),
                                  [&](const PageCommand& c) { return name == c.name; });
  if (form == std::end(kPageCommands)) {
    api_error(res, 400, "command: must be on, off, temperature or humidity");
    return;
  }
  std::vector<std::string> words{name};
  if (form->takes_value) {
    const std::optional<std::string> value = setpoint_word(request["value"]);
    if (!value) {
      api_error(res, 400, "value: " + name + " takes a number with at most one decimal");
      return;
    }
    words.push_back(*value);
  }
  for (const std::string& member : request.getMemberNames()) {
    if (member != "command" && !(form->takes_value && member == "value")) {
      api_error(res, 400, "\"" + member + "\" is not a member of a " + name + " request");
      return;
    }
  }
  ControlRequest control;
  try {
    control = parse_control(words);
  } catch (const std::invalid_argument& e) {
    api_error(res, 400, e.what());
    return;
  }
  if (commands_under_way.fetch_add(1) >= kMaxCommandsAtOnce) {
    --commands_under_way;
    api_error(res, 429, "other commands are under way; try again when they end");
    return;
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
    api_error(res, 504,
              "no outcome within " + std::to_string(kCommandPatience.count()) +
                  " s; the unit may still carry the command out");
    return;
  }
  Json::Value body(Json::objectValue);
  body["data_id"] = device->data_id;
  body["command"] = text;
  body["result"] = waiting->outcome->result;
  body["confirmed"] = waiting->outcome->result == 1;
  body["sent"] = waiting->outcome->sent;
  body["reason"] = waiting->outcome->reason;
  api_reply(res, 200, body);
}

void PageServer::Impl::asset(const std::string& name, httplib::Response& res) const {
  for (std::size_t i = 0; i < kPageAssetCount; ++i) {
    if (name != kPageAssets[i].name) continue;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Content-Security-Policy", kPolicy);
    res.set_content(std::string(kPageAssets[i].content), content_type_of(name));
    return;
  }
  res.status = 404;
  res.set_content("no such file\n", "text/plain; charset=utf-8");
}

void PageServer::Impl::chart(httplib::Response& res) const {
  bool found = false;
  std::string script = read_whole(config.chart_js, found);
  res.set_header("Cache-Control", "no-cache");
  if (!found) {
    res.status = 404;
    res.set_content(
        "Chart.js is not installed at " + config.chart_js + " (Debian package libjs-chart.js)\n",
        "text/plain; charset=utf-8");
    return;
  }
  res.set_content(std::move(script), "text/javascript; charset=utf-8");
}

void PageServer::Impl::routes() {
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_payload_max_length(kMaxBody);
  // The library's default also sets SO_REUSEPORT, which would let another
  // program bind the same port beside us and take part of the requests.
  server.set_socket_options([](socket_t socket) {
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(5);
  server.set_keep_alive_max_count(100);
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"}});
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return within_bounds(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                   : httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (req.path.compare(0, 5, "/api/") == 0) {
      api_error(res, res.status, status_text(res.status));
    } else {
      res.set_content(status_text(res.status) + "\n", "text/plain; charset=utf-8");
    }
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string why = "failed";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          why = e.what();
        } catch (...) {
        }
        api_error(res, 500, why);
      });

  const std::string id = R"(/api/devices/(\d{1,10}))";
  server.Get("/api/devices",
             [this](const httplib::Request&, httplib::Response& res) { devices(res); });
  server.Get(id + "/values",
             [this](const httplib::Request& req, httplib::Response& res) { values(req, res); });
  server.Get(id + "/alarms",
             [this](const httplib::Request& req, httplib::Response& res) { alarms(req, res); });
  server.Get(id + "/alarms/history", [this](const httplib::Request& req, httplib::Response& res) {
    alarm_history(req, res);
  });
  server.Post(
      id + R"(/alarms/([0-9A-Za-z_.-]{1,32})/ack)",
      [this](const httplib::Request& req, httplib::Response& res) { acknowledge(req, res); });
  server.Get(id + "/history",
             [this](const httplib::Request& req, httplib::Response& res) { history(req, res); });
  server.Post(id + "/command",
              [this](const httplib::Request& req, httplib::Response& res) { command(req, res); });
  server.Get("/api/site", [this](const httplib::Request&, httplib::Response& res) {
    Json::Value body(Json::objectValue);
    body["commands"] = config.commands;
    body["history"] = static_cast<bool>(sources.history && sources.decode);
    body["max_points"] = static_cast<Json::UInt>(kMaxTrendPoints);
    body["max_range_s"] = static_cast<Json::Int64>(kMaxTrendSeconds);
    api_reply(res, 200, body);
  });
  server.Get("/",
             [this](const httplib::Request&, httplib::Response& res) { asset("index.html", res); });
  server.Get("/chart.js", [this](const httplib::Request&, httplib::Response& res) { chart(res); });
  server.Get(
      R"(/([a-z]+\.(?:css|js)))",
      [this](const httplib::Request& req, httplib::Response& res) { asset(req.matches[1], res); });
}

PageServer::PageServer(const PageConfig& config, PageSources sources)
    : impl_(std::make_unique<Impl>(config, std::move(sources))) {
  impl_->routes();
  const std::string where =
      (config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host) + ":" +
      std::to_string(config.port);
  if (config.port == 0) {
    impl_->port = impl_->server.bind_to_any_port(config.host);
  } else if (impl_->server.bind_to_port(config.host, config.port)) {
    impl_->port = config.port;
  } else {
    impl_->port = -1;
  }
  if (impl_->port <= 0)
    throw std::runtime_error("http.listen: cannot listen on " + where +
                             " (in use, or not an address of this machine)");
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    impl_->ended = true;
  });
  // stop() before the server runs would be lost, and the join would wait.
  while (!impl_->server.is_running() && !impl_->ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (impl_->ended) {
    impl_->thread.join();
    throw std::runtime_error("http.listen: cannot serve on " + where);
  }
}

PageServer::~PageServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int PageServer::port() const {
  return impl_->port;
}

std::string PageServer::url() const {
  const std::string& host = impl_->config.host;
  return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(impl_->port) + "/";
}
