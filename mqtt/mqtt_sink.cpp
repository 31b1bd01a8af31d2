#include "mqtt/mqtt_sink.h"

#include <algorithm>
#include <iostream>

#include "core/config.h"
#include "core/control_command.h"
#include "core/journal.h"
#include "history/history_sink.h"

namespace {

constexpr auto kGoodbyePatience = std::chrono::seconds(2);

void say(const std::string& line, Priority priority = Priority::info) {
  log_line(priority, "mqtt: " + line);
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Each device's profile, by data id. Throws ConfigError for a device whose
// type has none.
std::map<unsigned, std::shared_ptr<const DeviceProfile>> mqtt_profiles(
    const std::vector<DeviceRef>& devices, const DeviceProfiles& profiles) {
  std::map<unsigned, std::shared_ptr<const DeviceProfile>> by_id;
  for (const DeviceRef& device : devices) {
    const auto profile = profiles.find(device.type);
    if (profile == profiles.end() || !profile->second) {
      throw ConfigError("mqtt: " + device.label + ": no device profile for type \"" + device.type +
                        "\"");
    }
    by_id[device.data_id] = profile->second;
  }
  return by_id;
}

}  // namespace

MqttSink::MqttSink(const MqttSettings& settings, const std::string& password,
                   std::vector<DeviceRef> devices, const DeviceProfiles& profiles, SiteView& site,
                   std::unique_ptr<AlarmOutbox> kept)
    : settings_(settings),
      topics_(settings.topic_prefix),
      discovery_{settings.discovery_prefix, settings.client_id, settings.commands},
      devices_(std::move(devices)),
      site_(site),
      kept_(std::move(kept)),
      outbox_(settings.alarm_backlog, kResultBacklog, kMaxInFlight) {
  if (kept_ && !kept_->left().empty()) {
    // Before anything of this run: the broker hears them first, in order.
    for (const AlarmOutbox::Waiting& waiting : kept_->left()) {
      put_alarm_message(OutMessage{waiting.topic, waiting.payload, std::max(settings_.qos, 1),
                                   false, waiting.key});
    }
    say(std::to_string(kept_->left().size()) + " alarm events of the last run wait for the broker");
  }
  profiles_ = mqtt_profiles(devices_, profiles);
  for (const DeviceRef& device : devices_) states_[device.data_id] = DeviceState::waiting;
  std::vector<std::string> subscriptions;
  if (settings_.commands) {
    subscriptions.push_back(topics_.commands());
    subscriptions.push_back(topics_.plain_commands());
  }
  // What this host published for Home Assistant before, to clear what is gone.
  if (!discovery_.discovery_prefix.empty()) subscriptions.push_back(topics_.discovery_records());
  const OutMessage will{topics_.host_state(), "offline", 1, true};
  client_ = std::make_unique<MqttClient>(settings_, password, will, std::move(subscriptions),
                                         kMaxInFlight, *this);
}

MqttSink::~MqttSink() {
  // Every device's retained state tells the truth before the host's does,
  // unless a successor tells them; what waits goes out first, within a
  // bound, while the broker is there.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    described_ = devices_.size();  // a leaving host describes nothing more
    for (auto& [data_id, state] : states_) {
      if (handed_over_) break;
      state = DeviceState::offline;
      put_state(data_id, state);
    }
    pump();
    drained_.wait_for(lock, kGoodbyePatience, [this] { return !ready_ || outbox_.empty(); });
  }
  std::optional<OutMessage> goodbye;
  if (!handed_over_) goodbye = OutMessage{topics_.host_state(), "offline", 1, true};
  client_->stop(goodbye, kGoodbyePatience);
  const std::lock_guard<std::mutex> lock(mutex_);
  say("leaving " + settings_.broker() + ": " + std::to_string(published_) +
      " messages published (" + std::to_string(values_published_) + " of values), " +
      std::to_string(failed_) + " failed, " + std::to_string(values_replaced_) +
      " values replaced before they went, " + std::to_string(alarms_dropped_) +
      " alarm events given way, " + std::to_string(outbox_.count(Outbox::Kind::alarm)) +
      " still waiting");
}

void MqttSink::start() {
  const std::vector<DeviceStatus> now = site_.devices();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const DeviceStatus& status : now) {
      if (profiles_.count(status.device.data_id) != 0) {
        states_[status.device.data_id] = status.state;
      }
    }
  }
  client_->start();
}

void MqttSink::hand_over(const EventSink& successor) {
  const auto* next = dynamic_cast<const MqttSink*>(&successor);
  handed_over_ = next != nullptr && next->settings_.broker() == settings_.broker() &&
                 next->settings_.topic_prefix == settings_.topic_prefix;
}

void MqttSink::pump() {
  while (ready_) {
    describe_while_room();
    std::optional<Outbox::Taken> taken = outbox_.take();
    if (!taken) return;
    int mid = 0;
    std::string why;
    switch (client_->publish(taken->message, mid, why)) {
      case MqttClient::Handed::taken:
        outbox_.handed(mid, taken->kind, taken->message.qos, taken->message.kept);
        break;
      case MqttClient::Handed::not_connected:
        outbox_.give_back(std::move(*taken));
        return;
      case MqttClient::Handed::refused:
        ++failed_;
        if (kept_ && taken->message.kept != 0) kept_->sent(taken->message.kept);  // never goes
        if (!refusal_said_) {
          refusal_said_ = true;
          say("the client library refused a message for " + taken->message.topic + ": " + why +
                  " (said once; counted as failed)",
              Priority::error);
        }
        break;
    }
  }
}

void MqttSink::put_state(unsigned data_id, DeviceState state) {
  outbox_.put_latest(Outbox::Kind::state,
                     OutMessage{topics_.state(data_id), to_string(state), settings_.qos, true});
}

const DeviceProfile& MqttSink::profile_of(unsigned data_id) const {
  return *profiles_.at(data_id);
}

void MqttSink::put_description(const DeviceRef& device) {
  const int qos = std::max(settings_.qos, 1);
  const DeviceProfile& profile = profile_of(device.data_id);
  outbox_.put_latest(Outbox::Kind::state,
                     OutMessage{topics_.profile(device.data_id),
                                profile_payload(device, profile, topics_), qos, true});
  if (discovery_.discovery_prefix.empty()) return;
  const std::vector<DiscoveryConfig> configs =
      discovery_configs(discovery_, device, profile, topics_);
  for (const DiscoveryConfig& config : configs) {
    outbox_.put_latest(Outbox::Kind::state, OutMessage{config.topic, config.payload, qos, true});
  }
  outbox_.put_latest(Outbox::Kind::state, OutMessage{topics_.discovery_record(device.data_id),
                                                     discovery_record(configs), qos, true});
}

void MqttSink::describe_while_room() {
  // Put before the next is taken, so that a state always waits while devices
  // remain to be described: values and events go out after every
  // description, as when all were put at once.
  while (described_ < devices_.size() && outbox_.waiting(Outbox::Kind::state) < kStatesAhead) {
    put_description(devices_[described_++]);
  }
}

void MqttSink::clear_stale_configs(unsigned data_id, const std::string& record) {
  std::set<std::string> current;
  const auto profile = profiles_.find(data_id);
  if (profile != profiles_.end()) {
    const auto device = std::find_if(devices_.begin(), devices_.end(),
                                     [&](const DeviceRef& d) { return d.data_id == data_id; });
    for (const DiscoveryConfig& config :
         discovery_configs(discovery_, *device, *profile->second, topics_)) {
      current.insert(config.topic);
    }
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& topic : recorded_topics(record)) {
    if (current.count(topic) == 0 && own_config_topic(discovery_, topic)) {
      outbox_.put_latest(Outbox::Kind::state, OutMessage{topic, "", 1, true});
    }
  }
  if (profile == profiles_.end()) {
    outbox_.put_latest(Outbox::Kind::state,
                       OutMessage{topics_.discovery_record(data_id), "", 1, true});
  }
  pump();
}

void MqttSink::on_round(const RoundEvent& event) {
  const auto profile = profiles_.find(event.device.data_id);
  if (!event.values || profile == profiles_.end()) {
    // A round in the same second as the one before has no document of its
    // own; the earlier round's values would pass for its.
    ++rounds_without_values_;
    return;
  }
  // Retained, so that a subscriber that comes later has the last values at once.
  OutMessage message{topics_.values(event.device.data_id), values_payload(event, *profile->second),
                     settings_.qos, true};
  const std::lock_guard<std::mutex> lock(mutex_);
  if (outbox_.put_latest(Outbox::Kind::values, std::move(message))) ++values_replaced_;
  pump();
}

void MqttSink::put_active_alarms(const DeviceRef& device) {
  outbox_.put_latest(Outbox::Kind::state,
                     OutMessage{topics_.active_alarms(device.data_id),
                                active_alarms_payload(device, site_.alarms(device.data_id)),
                                std::max(settings_.qos, 1), true});
}

void MqttSink::on_alarm(const AlarmEvent& event) {
  const auto profile = profiles_.find(event.device.data_id);
  const std::lock_guard<std::mutex> lock(mutex_);
  put_active_alarms(event.device);
  queue_event(
      OutMessage{topics_.alarms(event.device.data_id),
                 alarm_payload(event, profile == profiles_.end() ? nullptr : profile->second.get()),
                 std::max(settings_.qos, 1), false});
  pump();
}

void MqttSink::on_alarm_ack(const AlarmAckEvent& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  put_active_alarms(event.device);
  queue_event(OutMessage{topics_.alarms(event.device.data_id), alarm_ack_payload(event),
                         std::max(settings_.qos, 1), false});
  pump();
}

// A switch on or off is an event as an alarm is, kept in the same backlog.
void MqttSink::on_power(const PowerEvent& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  queue_event(OutMessage{topics_.power(event.device.data_id), power_payload(event),
                         std::max(settings_.qos, 1), false});
  pump();
}

void MqttSink::queue_event(OutMessage message) {
  if (kept_) message.kept = kept_->keep(message.topic, message.payload);
  put_alarm_message(std::move(message));
}

void MqttSink::put_alarm_message(OutMessage message) {
  std::vector<std::int64_t> gave_way;
  const bool dropped = outbox_.put_queued(Outbox::Kind::alarm, std::move(message), &gave_way);
  if (kept_) {
    for (const std::int64_t key : gave_way) kept_->sent(key);
  }
  if (dropped) {
    ++alarms_dropped_;
    if (!overflow_said_) {
      overflow_said_ = true;
      say(std::to_string(settings_.alarm_backlog) +
              " alarm events wait for the broker, as many as mqtt.alarm_backlog keeps; the oldest "
              "give way to newer ones and are counted",
          Priority::warning);
    }
  }
}

void MqttSink::on_state(const StateEvent& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  states_[event.device.data_id] = event.state;
  put_state(event.device.data_id, event.state);
  // Offline: the alarms become unknown; online again: known.
  put_active_alarms(event.device);
  pump();
}

void MqttSink::connected() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ready_ = true;
  outbox_.put_latest(Outbox::Kind::host, OutMessage{topics_.host_state(), "online", 1, true});
  // Retained states and descriptions may have gone with a broker that restarted.
  described_ = 0;
  describe_while_room();
  for (const auto& [data_id, state] : states_) put_state(data_id, state);
  for (const DeviceRef& device : devices_) put_active_alarms(device);
  pump();
}

void MqttSink::connection_lost() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ready_ = false;
  failed_ += static_cast<long>(outbox_.connection_lost());
  drained_.notify_all();
}

void MqttSink::delivered(int mid) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t kept = outbox_.kept(mid);
  if (const auto kind = outbox_.delivered(mid)) {
    if (kept_ && kept != 0) kept_->sent(kept);
    ++published_;
    if (*kind == Outbox::Kind::values) ++values_published_;
  }
  if (overflow_said_ && outbox_.count(Outbox::Kind::alarm) == 0) {
    overflow_said_ = false;
    say("the alarm events waiting for the broker are out; " +
            std::to_string(alarms_dropped_ - dropped_told_) + " older ones had to give way",
        Priority::warning);
    dropped_told_ = alarms_dropped_;
  }
  pump();
  if (outbox_.empty()) drained_.notify_all();
}

void MqttSink::answer(const std::string& topic, const Json::Value& id, int result,
                      const std::string& reason) {
  const std::lock_guard<std::mutex> lock(mutex_);
  outbox_.put_queued(Outbox::Kind::result,
                     OutMessage{topic, result_payload(id, result, reason), 1, false});
  pump();
}

void MqttSink::message(const std::string& topic, const std::string& payload, bool retained) {
  if (const std::optional<unsigned> data_id = topics_.discovery_device(topic)) {
    if (!payload.empty() && !discovery_.discovery_prefix.empty()) {
      clear_stale_configs(*data_id, payload);
    }
    return;
  }
  run_request(topic, payload, retained);
}

// One request, JSON or plain, as it came.
void MqttSink::run_request(const std::string& topic, const std::string& payload, bool retained) {
  // An empty retained message is how a retained one is cleared: nothing to answer.
  if (retained && payload.empty()) return;
  ++requests_;
  const std::optional<Topics::Request> where = topics_.request(topic);
  const auto refuse = [&](const std::string& result_topic, const Json::Value& id,
                          const std::string& reason) {
    ++requests_refused_;
    answer(result_topic, id, -1, reason);
  };
  const bool known = where && profiles_.count(where->data_id) != 0;
  const std::string result_topic = where ? topics_.result(where->data_id) : topic + "/result";
  const CommandRequest request =
      where && where->plain && known
          ? parse_plain_request(*where->plain, payload, profile_of(where->data_id))
          : parse_command_request(payload, RequestRules{"mqtt", true, settings_.raw_commands});
  if (retained) {
    // A retained request would run again on every connection, and once more
    // whenever it is published.
    refuse(result_topic, request.id,
           "a retained request is not run; clear the retained message on " + topic);
    return;
  }
  if (!where || !known) {
    refuse(result_topic, request.id, "no device of this site has the data id in " + topic);
    return;
  }
  if (!request.error.empty()) {
    refuse(result_topic, request.id, request.error);
    return;
  }
  ControlRequest control;
  try {
    control = parse_control(request.words);
  } catch (const std::invalid_argument& e) {
    refuse(result_topic, request.id, e.what());
    return;
  }
  const std::weak_ptr<MqttSink> self = weak_from_this();
  const Json::Value id = request.id;
  site_.command(where->data_id, control, "mqtt", joined(request.words),
                [self, result_topic, id](const CommandOutcome& outcome) {
                  if (const auto sink = self.lock()) {
                    sink->answer(result_topic, id, outcome.result, outcome.reason);
                  }
                });
}

void MqttSink::read_counters(std::vector<CounterReading>& out) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto number = [](long value) { return static_cast<double>(value); };
  out.push_back({"mqtt_messages_published_total",
                 "Messages the broker acknowledged (QoS 1, 2) or that went out (QoS 0).", false,
                 number(published_)});
  out.push_back({"mqtt_values_published_total",
                 "Values messages among those published: one per round with a document.", false,
                 number(values_published_)});
  out.push_back({"mqtt_messages_failed_total",
                 "Messages refused by the client library or lost with a broken connection (QoS 0).",
                 false, number(failed_)});
  out.push_back({"mqtt_values_replaced_total",
                 "Values messages replaced by the next round's before they could go out.", false,
                 number(values_replaced_)});
  out.push_back({"mqtt_rounds_without_values_total",
                 "Completed rounds with no values message: a second round within the same second "
                 "of round time has no document of its own.",
                 false, number(rounds_without_values_.load())});
  out.push_back({"mqtt_alarm_events_dropped_total",
                 "Alarm events that gave way to newer ones while the broker was away.", false,
                 number(alarms_dropped_)});
  out.push_back({"mqtt_alarm_events_waiting", "Alarm events not yet acknowledged by the broker.",
                 true, number(static_cast<long>(outbox_.count(Outbox::Kind::alarm)))});
  out.push_back(
      {"mqtt_connected", "1 while the broker holds the connection.", true, ready_ ? 1.0 : 0.0});
  out.push_back({"mqtt_command_requests_total", "Requests that arrived on command topics.", false,
                 number(requests_.load())});
  out.push_back({"mqtt_command_requests_refused_total",
                 "Requests answered -1 before anything was sent to a unit.", false,
                 number(requests_refused_.load())});
}

SinkKind mqtt_sink_kind(std::shared_ptr<SinkCounters> counters) {
  SinkKind kind;
  kind.section = "mqtt";
  kind.always = false;
  // The history database keeps the alarm events that wait for the broker.
  kind.also = {"history_db"};
  kind.plan = [counters](const SinkContext& context) -> std::optional<SinkPlan> {
    if (context.section.isNull()) return std::nullopt;
    const MqttSettings settings = parse_mqtt_section(context.section, context.base_dir);
    const std::string password =
        settings.password_file.empty() ? std::string() : read_password(settings.password_file);
    // The sink's own check of the devices, before anything opens.
    mqtt_profiles(context.devices, context.profiles);
    const Json::Value absent;
    const HistorySettings history =
        parse_history_settings(context.also["history_db"], absent, absent, context.base_dir);
    SinkPlan plan;
    plan.open = [counters, settings, password, devices = context.devices,
                 profiles = context.profiles, history](SiteView& site) {
      std::shared_ptr<MqttSink> sink;
      try {
        sink = std::make_shared<MqttSink>(settings, password, devices, profiles, site,
                                          std::make_unique<AlarmOutbox>(history.path));
      } catch (const std::runtime_error& e) {
        throw ConfigError(e.what());
      }
      if (counters) counters->add(sink);
      return std::shared_ptr<EventSink>(sink);
    };
    return plan;
  };
  return kind;
}
