#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/provider.h"

namespace {

std::string run(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  std::array<char, 4096> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) output += buffer.data();
  return output;
}

TEST(PluginExport, GetProvidersIsAPlainDynamicSymbol) {
  const std::string symbols = run(std::string(KR40_NM) + " -D --defined-only " + KR40_PLUGIN_PATH);
  ASSERT_FALSE(symbols.empty()) << "nm gave nothing for " << KR40_PLUGIN_PATH;
  EXPECT_NE(symbols.find(" T get_providers\n"), std::string::npos) << symbols;
}

class LoadedPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(KR40_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    get_providers_ = reinterpret_cast<get_providers_fn>(dlsym(handle_, kGetProvidersSymbol));
    ASSERT_NE(get_providers_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }

  void* handle_ = nullptr;
  get_providers_fn get_providers_ = nullptr;
};

TEST_F(LoadedPlugin, EachCallMakesOneNewProvider) {
  const auto first = get_providers_();
  const auto second = get_providers_();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].get(), second[0].get());
  EXPECT_NE(dynamic_cast<VornSPDeviceProvider*>(first[0].get()), nullptr);
}

TEST_F(LoadedPlugin, ProviderCreatesNewKr40Devices) {
  const auto providers = get_providers_();
  auto* provider = dynamic_cast<VornSPDeviceProvider*>(providers.at(0).get());
  ASSERT_NE(provider, nullptr);
  std::unique_ptr<VornSPDevice> a(provider->create());
  std::unique_ptr<VornSPDevice> b(provider->create());
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->DeviceType(), "kr40");
  // A device that has polled nothing has nothing to tell.
  EXPECT_THROW(a->Get_Value(0, "any"), std::out_of_range);
  EXPECT_FALSE(a->LoadFromCache(std::string(367, '\0')));
  EXPECT_TRUE(a->LoadFromCache(std::string(368, '\0')));
}

}  // namespace
