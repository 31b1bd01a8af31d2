#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/sink_counters.h"
#include "history/alarm_outbox.h"
#include "mqtt/ha_discovery.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_config.h"
#include "mqtt/mqtt_messages.h"
#include "mqtt/outbox.h"

// The site on an MQTT broker: each device's state (retained), values once per
// completed round, alarm begins and ends, and, with "commands" on, requests run
// on the devices with their results. Events are queued in the outbox and
// handed to the client; nothing here waits for the broker.
class MqttSink final : public EventSink,
                       public CounterSource,
                       public MqttClient::Listener,
                       public std::enable_shared_from_this<MqttSink> {
 public:
  // How many messages the library may hold unacknowledged at a time.
  static constexpr int kMaxInFlight = 100;
  static constexpr std::size_t kResultBacklog = 1000;
  // The devices' descriptions (about 150 KB a unit with discovery) are put
  // a device at a time while fewer states than this wait to be handed to the
  // library, not all at once.
  static constexpr std::size_t kStatesAhead = kMaxInFlight;

  // Throws ConfigError for a device whose type has no profile. `kept`, when
  // given, keeps the alarm events until the broker has them, across
  // restarts: those an earlier run left go out first.
  MqttSink(const MqttSettings& settings, const std::string& password,
           std::vector<DeviceRef> devices, const DeviceProfiles& profiles, SiteView& site,
           std::unique_ptr<AlarmOutbox> kept = nullptr);
  // Says "offline" for every device, lets what waits go out (within a
  // bound), then says "offline" for the host, leaves the broker and tells
  // what it published; a sink handed over leaves without either.
  ~MqttSink() override;

  // Connects; after construction, so that the client's thread finds the sink
  // whole. The devices' states are taken from the site as they are now: a
  // sink made anew on a reload tells them as they are, not "waiting".
  void start() override;
  // A successor on the same broker and topics says "online" for the host:
  // this one leaves without "offline".
  void hand_over(const EventSink& successor) override;

  bool wants_values() const override { return true; }
  void on_round(const RoundEvent& event) override;
  void on_alarm(const AlarmEvent& event) override;
  void on_alarm_ack(const AlarmAckEvent& event) override;
  void on_state(const StateEvent& event) override;
  void on_power(const PowerEvent& event) override;

  void read_counters(std::vector<CounterReading>& out) const override;

 private:
  void connected() override;
  void connection_lost() override;
  void delivered(int mid) override;
  void message(const std::string& topic, const std::string& payload, bool retained) override;

  // Hands waiting messages to the client while it takes them. With mutex_ held.
  void pump();
  void put_state(unsigned data_id, DeviceState state);
  // An alarm or power event, queued for the broker within the backlog.
  void queue_event(OutMessage message);
  // The retained messages that describe a device: its profile and, when
  // asked for, Home Assistant's discovery configs with their record.
  void put_description(const DeviceRef& device);
  // The next devices' descriptions, while there is room for them.
  void describe_while_room();
  // A record of config topics published before: those no longer published
  // are cleared (with the record, for a device no longer configured).
  void clear_stale_configs(unsigned data_id, const std::string& record);
  void run_request(const std::string& topic, const std::string& payload, bool retained);
  const DeviceProfile& profile_of(unsigned data_id) const;
  // The device's retained active alarms, as the core has them now.
  void put_active_alarms(const DeviceRef& device);
  void put_alarm_message(OutMessage message);
  void answer(const std::string& topic, const Json::Value& id, int result,
              const std::string& reason);

  MqttSettings settings_;
  Topics topics_;
  DiscoverySite discovery_;  // its prefix empty: no discovery
  std::vector<DeviceRef> devices_;
  std::map<unsigned, std::shared_ptr<const DeviceProfile>> profiles_;  // by data id
  SiteView& site_;
  std::unique_ptr<AlarmOutbox> kept_;  // before the client, whose thread reaches it
  std::unique_ptr<MqttClient> client_;

  mutable std::mutex mutex_;
  Outbox outbox_;
  bool ready_ = false;         // connected, and the library's resends queued first
  std::size_t described_ = 0;  // devices_ described since the last connection
  std::map<unsigned, DeviceState> states_;
  bool overflow_said_ = false;
  bool refusal_said_ = false;
  std::condition_variable drained_;  // the outbox emptied, or the broker went
  long published_ = 0;
  long values_published_ = 0;
  long failed_ = 0;
  long values_replaced_ = 0;
  long alarms_dropped_ = 0;
  long dropped_told_ = 0;  // alarms_dropped_ when last told
  std::atomic<bool> handed_over_{false};
  std::atomic<long> rounds_without_values_{0};
  std::atomic<long> requests_{0};
  std::atomic<long> requests_refused_{0};
};

// The "mqtt" section's sink kind for a program's table of sinks; its
// counters join `counters`.
SinkKind mqtt_sink_kind(std::shared_ptr<SinkCounters> counters);
