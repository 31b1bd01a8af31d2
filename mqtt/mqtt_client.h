#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/journal.h"
#include "mqtt/mqtt_config.h"
#include "mqtt/outbox.h"

struct mosquitto;
struct mosquitto_message;

// One connection to the broker on libmosquitto, kept up by a thread of its
// own: connects, reconnects after a loss with a delay that doubles up to a
// cap, and tells each change once on standard error ("mqtt: connected to
// ...", "mqtt: lost ..."). Publishing never waits for the network: the
// library queues and the thread writes.
class MqttClient {
 public:
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kMaxDelay{60};

  // Called on the client's thread.
  class Listener {
   public:
    virtual ~Listener() = default;
    // The broker took the connection; what the library kept from the last
    // one is on its way again.
    virtual void connected() = 0;
    virtual void connection_lost() = 0;
    // A message handed over under `mid` is with the broker (QoS 1 and 2) or
    // written out (QoS 0).
    virtual void delivered(int mid) = 0;
    virtual void message(const std::string& topic, const std::string& payload, bool retained) = 0;
  };

  // `will`: what the broker publishes for the host when the connection dies
  // without a goodbye. `subscriptions` are made on every connection. Throws
  // std::runtime_error when the library refuses the settings.
  MqttClient(const MqttSettings& settings, const std::string& password, const OutMessage& will,
             std::vector<std::string> subscriptions, int max_in_flight, Listener& listener);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  void start();

  enum class Handed { taken, not_connected, refused };
  // Hands the message to the library; on `taken`, `mid` names it. On
  // `refused`, `why` says why (a message the library cannot ever take).
  Handed publish(const OutMessage& message, int& mid, std::string& why);

  // Publishes `last` (when connected), waits up to `patience` for the broker
  // to have it, says goodbye and ends the thread.
  void stop(const std::optional<OutMessage>& last, std::chrono::milliseconds patience);

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);
  // The library tells OpenSSL's errors only in its log: the cause of a TLS
  // failure is taken from there.
  static void on_log(mosquitto*, void* self, int level, const char* line);

  void run();
  // One turn of the connection: waits for its socket (with poll, so that a
  // descriptor beyond select's limit does no harm) or a wake-up, then reads,
  // writes and keeps the connection alive. Returns the library's code.
  int turn();
  void wake();
  void say(const std::string& line, Priority priority = Priority::info) const;
  // Sleeps for `delay` unless stopped first.
  void pause(std::chrono::steady_clock::duration delay);

  MqttSettings settings_;
  std::vector<std::string> subscriptions_;
  Listener& listener_;
  mosquitto* mosq_ = nullptr;
  int wake_fd_ = -1;                // an eventfd: something to write, or a stop
  std::atomic<bool> woken_{false};  // a wake-up is on its way
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;
  std::optional<int> last_mid_;  // the goodbye message, until delivered
  bool last_delivered_ = false;

  // The thread's own (up_ is read by stop too).
  std::atomic<bool> up_{false};  // the broker has taken the connection
  bool just_connected_ = false;  // set by on_connect, taken after the loop's turn
  std::string refused_;          // the broker's answer when it refused
  std::string tls_cause_;        // OpenSSL's reason, when TLS failed
  bool ever_up_ = false;         // a connection was taken before: "again"
};
