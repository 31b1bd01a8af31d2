#include "http/record_decoder.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>

#include "core/controllers.h"
#include "core/device_io.h"
#include "core/plugin.h"
#include "core/replay.h"

namespace {

thread_local bool quiet = false;
std::atomic<std::uint64_t> dropped_lines{0};

// Stands in for std::cout's buffer: passes each write on to it, unless the
// writing thread is quiet.
class ThreadQuietBuffer final : public std::streambuf {
 public:
  explicit ThreadQuietBuffer(std::streambuf* target) : target_(target) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    if (!quiet) return target_->sputc(traits_type::to_char_type(ch));
    if (traits_type::to_char_type(ch) == '\n') ++dropped_lines;
    return ch;
  }
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    if (!quiet) return target_->sputn(text, size);
    dropped_lines += static_cast<std::uint64_t>(std::count(text, text + size, '\n'));
    return size;
  }
  int sync() override { return quiet ? 0 : target_->pubsync(); }

 private:
  std::streambuf* const target_;
};

void install_quiet_buffer() {
  static std::once_flag once;
  // Never freed: std::cout may be written until the program ends.
  std::call_once(once, [] { std::cout.rdbuf(new ThreadQuietBuffer(std::cout.rdbuf())); });
}

}  // namespace

QuietPluginLines::QuietPluginLines() : was_quiet_(quiet) {
  install_quiet_buffer();
  quiet = true;
}

QuietPluginLines::~QuietPluginLines() {
  quiet = was_quiet_;
}

std::uint64_t QuietPluginLines::dropped() {
  return dropped_lines;
}

RecordDecoder plugin_decoder(const Plugin& plugin) {
  // Before any round runs, so that no other thread writes while it goes in.
  install_quiet_buffer();
  return [&plugin](const DeviceRef& ref, const unsigned char* record, std::size_t length) {
    const QuietPluginLines quiet_while_decoding;
    const auto controller = std::make_shared<ReplayController>();
    const std::unique_ptr<VornSPDevice> device = device_of_record(
        plugin, ref.type, ref.data_id, Json::Value(Json::objectValue), controller, record, length);
    if (!device) return Json::Value();
    Json::Value snapshot = snapshot_value(snapshot_text(*device));
    controller->Forget(*device);
    return snapshot;
  };
}
