#include "bench/floor_sink.h"

namespace {

class EmptySink final : public CheckSink {
 public:
  void check(int, const std::string&, const std::string&, const std::string&, const std::string&,
             bool, unsigned short) override {}
};

}  // namespace

CheckSink& empty_sink() {
  static EmptySink sink;
  return sink;
}
