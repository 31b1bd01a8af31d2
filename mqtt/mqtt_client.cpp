#include "mqtt/mqtt_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

constexpr int kKeepAliveSeconds = 30;
// How long one turn may wait for the network before it keeps the connection
// alive.
constexpr int kLoopTimeoutMs = 250;

void init_library_once() {
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
}

std::string reason_of(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
  return mosquitto_strerror(rc);
}

void check(int rc, const std::string& what) {
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(what + ": " + mosquitto_strerror(rc));
}

}  // namespace

MqttClient::MqttClient(const MqttSettings& settings, const std::string& password,
                       const OutMessage& will, std::vector<std::string> subscriptions,
                       int max_in_flight, Listener& listener)
    : settings_(settings), subscriptions_(std::move(subscriptions)), listener_(listener) {
  init_library_once();
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0)
    throw std::runtime_error("mqtt: cannot make an eventfd: " + std::string(std::strerror(errno)));
  mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    const std::string reason = std::strerror(errno);
    ::close(wake_fd_);
    throw std::runtime_error("mqtt: cannot make a client: " + reason);
  }
  try {
    check(mosquitto_threaded_set(mosq_, true), "mqtt: threads");
    // A client that takes requests speaks MQTT 5, whose retain-as-published
    // option keeps the retain flag of a message that arrives while it is
    // connected; under 3.1.1 the broker clears it, and a retained request
    // would pass for a live one.
    if (settings_.commands) {
      check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5),
            "mqtt: protocol version 5");
    }
    check(mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(max_in_flight)),
          "mqtt: messages in flight");
    check(mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                             will.payload.data(), will.qos, will.retain),
          "mqtt: last will");
    if (!settings_.username.empty()) {
      check(mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                      password.empty() ? nullptr : password.c_str()),
            "mqtt: account");
    }
    if (settings_.tls) {
      // Without a CA file of its own the broker's certificate is checked
      // against the system's authorities.
      check(mosquitto_tls_set(
                mosq_, settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str(),
                settings_.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str(),
                settings_.key_file.empty() ? nullptr : settings_.key_file.c_str(), nullptr),
            "mqtt: TLS files");
    }
  } catch (...) {
    mosquitto_destroy(mosq_);
    ::close(wake_fd_);
    throw;
  }
  mosquitto_connect_callback_set(mosq_, &MqttClient::on_connect);
  mosquitto_publish_callback_set(mosq_, &MqttClient::on_publish);
  mosquitto_message_callback_set(mosq_, &MqttClient::on_message);
  mosquitto_log_callback_set(mosq_, &MqttClient::on_log);
}

MqttClient::~MqttClient() {
  stop(std::nullopt, std::chrono::milliseconds(0));
  mosquitto_destroy(mosq_);
  ::close(wake_fd_);
}

void MqttClient::start() {
  thread_ = std::thread([this] { run(); });
}

void MqttClient::say(const std::string& line, Priority priority) const {
  log_line(priority, "mqtt: " + line);
}

void MqttClient::pause(std::chrono::steady_clock::duration delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void MqttClient::run() {
  std::chrono::steady_clock::duration delay = kFirstDelay;
  bool said_down = false;
  bool first = true;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    refused_.clear();
    tls_cause_.clear();
    int rc = first ? mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                             kKeepAliveSeconds)
                   : mosquitto_reconnect_async(mosq_);
    int saved_errno = errno;
    first = false;
    bool had_session = false;
    while (rc == MOSQ_ERR_SUCCESS) {
      rc = turn();
      saved_errno = errno;
      if (just_connected_) {
        // The library queues its resends while it handles the broker's
        // answer; only after that turn do newer messages follow them.
        just_connected_ = false;
        had_session = true;
        if (!up_) {
          up_ = true;
          said_down = false;
          say("connected to " + settings_.broker() + (ever_up_ ? " again" : ""));
          ever_up_ = true;
        }
        listener_.connected();
      }
      // A stop lets the goodbye go out first, within a bound.
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ && std::chrono::steady_clock::now() > stop_deadline_) break;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    const std::string reason = !refused_.empty()     ? refused_
                               : !tls_cause_.empty() ? "TLS failed: " + tls_cause_
                                                     : reason_of(rc, saved_errno);
    if (up_) {
      up_ = false;
      listener_.connection_lost();
      say("lost " + settings_.broker() + ": " + reason + "; connecting again, waiting from " +
              std::to_string(kFirstDelay.count()) + " s up to " +
              std::to_string(kMaxDelay.count()) + " s between tries",
          Priority::warning);
      said_down = true;
    } else if (!said_down) {
      say("cannot connect to " + settings_.broker() + ": " + reason +
              "; trying again, waiting from " + std::to_string(kFirstDelay.count()) + " s up to " +
              std::to_string(kMaxDelay.count()) + " s between tries",
          Priority::warning);
      said_down = true;
    }
    if (had_session) delay = kFirstDelay;
    pause(delay);
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kMaxDelay);
  }
}

int MqttClient::turn() {
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return MOSQ_ERR_NO_CONN;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  if (mosquitto_want_write(mosq_)) fds[0].events |= POLLOUT;
  if (::poll(fds, 2, kLoopTimeoutMs) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
  const bool woken = (fds[1].revents & POLLIN) != 0;
  if (woken) {
    std::uint64_t count = 0;
    const ssize_t got = ::read(wake_fd_, &count, sizeof count);
    static_cast<void>(got);
    woken_.store(false);  // before the write below, which takes what was queued
  }
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    const int rc = mosquitto_loop_read(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    if (mosquitto_socket(mosq_) < 0) return MOSQ_ERR_CONN_LOST;
  }
  // A publish from another thread queues its packet and wakes the turn.
  if ((fds[0].revents & POLLOUT) != 0 || woken) {
    const int rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    if (mosquitto_socket(mosq_) < 0) return MOSQ_ERR_CONN_LOST;
  }
  return mosquitto_loop_misc(mosq_);
}

void MqttClient::wake() {
  // One wake-up stands for every message queued before the turn takes it.
  if (woken_.exchange(true)) return;
  const std::uint64_t one = 1;
  const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  static_cast<void>(written);  // a full counter wakes the turn already
}

MqttClient::Handed MqttClient::publish(const OutMessage& message, int& mid, std::string& why) {
  const int rc = mosquitto_publish(mosq_, &mid, message.topic.c_str(),
                                   static_cast<int>(message.payload.size()), message.payload.data(),
                                   message.qos, message.retain);
  wake();
  if (rc == MOSQ_ERR_SUCCESS) return Handed::taken;
  // A message of QoS 1 or 2 is queued before the library finds the connection gone.
  if (rc == MOSQ_ERR_NO_CONN) return message.qos > 0 ? Handed::taken : Handed::not_connected;
  why = mosquitto_strerror(rc);
  return Handed::refused;
}

void MqttClient::stop(const std::optional<OutMessage>& last, std::chrono::milliseconds patience) {
  if (!thread_.joinable()) return;
  if (last) {
    int mid = 0;
    std::string why;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (up_ && publish(*last, mid, why) == Handed::taken) last_mid_ = mid;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, patience, [this] { return !last_mid_ || last_delivered_; });
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stop_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
  changed_.notify_all();
  mosquitto_disconnect(mosq_);
  wake();
  thread_.join();
}

void MqttClient::on_connect(mosquitto* mosq, void* self, int rc) {
  auto& client = *static_cast<MqttClient*>(self);
  const bool v5 = client.settings_.commands;
  if (rc != 0) {
    client.refused_ = std::string("the broker refused the connection: ") +
                      (v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
    if (v5) client.refused_ += " (requests need a broker that speaks MQTT 5)";
    return;
  }
  for (const std::string& filter : client.subscriptions_) {
    if (v5) {
      mosquitto_subscribe_v5(mosq, nullptr, filter.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                             nullptr);
    } else {
      mosquitto_subscribe(mosq, nullptr, filter.c_str(), 1);
    }
  }
  client.just_connected_ = true;
}

void MqttClient::on_publish(mosquitto*, void* self, int mid) {
  auto& client = *static_cast<MqttClient*>(self);
  {
    const std::lock_guard<std::mutex> lock(client.mutex_);
    if (client.last_mid_ && *client.last_mid_ == mid) {
      client.last_delivered_ = true;
      client.changed_.notify_all();
      return;
    }
  }
  client.listener_.delivered(mid);
}

void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto& client = *static_cast<MqttClient*>(self);
  const std::string payload(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
  client.listener_.message(message->topic, payload, message->retain);
}

void MqttClient::on_log(mosquitto* mosq, void* self, int level, const char* line) {
  // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
  static const std::string kOpenSsl = "OpenSSL Error";
  auto& client = *static_cast<MqttClient*>(self);
  const std::string text = line != nullptr ? line : "";
  if (level != MOSQ_LOG_ERR || text.compare(0, kOpenSsl.size(), kOpenSsl) != 0 ||
      !client.tls_cause_.empty()) {
    return;
  }
  const auto colon = text.rfind(':');
  std::string cause = colon == std::string::npos ? text : text.substr(colon + 1);
  cause.erase(0, cause.find_first_not_of(' '));
  // The connection's TLS state is still there while its failure is logged:
  // a refused certificate says why (unknown authority, another name).
  if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq))) {
    const long verified = SSL_get_verify_result(ssl);
    // The library checks the broker's name itself and fails the check
    // without a code of its own.
    if (verified == X509_V_ERR_UNSPECIFIED) {
      cause += " (the broker's certificate is not for " + client.settings_.host + ")";
    } else if (verified != X509_V_OK)
      cause += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
  }
  client.tls_cause_ = cause;
}
