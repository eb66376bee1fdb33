// Tests of the toolkit's settings record: its start-up values, Reload over
// the installed store, GetInt's defaults, the forwarding getters, and the
// module-level values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/vpnctk/common/records.h"
#include "client/vpnctk/config.h"
#include "client/vpnctk/vpnctk.h"
#include "common/log/log.h"

namespace qirna::vpnctk {
namespace {

using namespace std::chrono_literals;

// First in this file: the values before anything reloads them.
TEST(VpnctkStartUp, SettingsAndChannel) {
  // These values hold only before any Reload in this process. ConnectTimeout starts at 5, while
  // the other numeric fields start at 0.
  EXPECT_EQ(Config.SocketPath, "");
  EXPECT_FALSE(Config.Managed);
  EXPECT_EQ(Config.MaxRetries, 0);
  EXPECT_EQ(Config.ConnectTimeout, 5);
  // The agent channel starts unbuffered and empty.
  EXPECT_EQ(AgentChan.Capacity(), 0u);
  EXPECT_FALSE(AgentChan.TryReceive().has_value());
}

TEST(VpnctkStartUp, ProductConstants) {
  EXPECT_EQ(ProductName, "Qirna VPN Client");
  EXPECT_EQ(ProductVersion, "1.0.1");
  EXPECT_EQ(Version, "1.0.6-git+6c1641");
  EXPECT_EQ(HelperBundleId, "com.qirna.VPN.Helper");
}

// EXPECT_EXIT runs the block in a child process, so the child's expectations cannot reach the
// parent; the exit code carries the result instead. With no store installed, Reload puts the log
// level back to Info and MaxRetries from 9 back to 0, and every getter yields its zero value or
// the given default.
TEST(VpnctkStartUp, ReloadWithoutAStoreReadsNothingAsSet) {
  // In a child: the installed store cannot be taken back.
  EXPECT_EXIT(
      {
        log::SetLogLevel("debug");
        Config.MaxRetries = 9;
        Config.Reload();
        const bool ok = log::GetLogLevel() == log::Level::Info && Config.SocketPath.empty() &&
                        Config.MaxRetries == 0 && Config.ConnectTimeout == 5 &&
                        Config.GetInt("x", 4) == 4 && Config.GetString("x").empty() &&
                        !Config.GetBool("x") && Config.GetStringMap("x").empty();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class VpnctkConfig : public ::testing::Test {
 protected:
  // The whole Config is saved and a fresh registry is installed for each case. TearDown restores
  // Config and the info level so that no case sees another's values.
  void SetUp() override {
    saved_ = Config;
    SetConfigStore(store_);
  }
  void TearDown() override {
    Config = saved_;
    log::SetLogLevel("info");
  }

  ConfigRegistry store_;
  config saved_;
};

TEST_F(VpnctkConfig, TheApplicationsOverrides) {
  // vpn.no_route is set but changes no field, because Reload reads only its own keys; the stored
  // log.level replaces the error level set just before.
  store_.Set("vpn.no_route", true);
  store_.Set("log.level", "debug");
  log::SetLogLevel("error");
  Config.Reload();
  EXPECT_EQ(log::GetLogLevel(), log::Level::Debug);
  EXPECT_EQ(Config.SocketPath, "");
  EXPECT_FALSE(Config.Managed);
  EXPECT_EQ(Config.MaxRetries, 0);
  EXPECT_EQ(Config.ConnectTimeout, 5);
}

TEST_F(VpnctkConfig, StoredValuesAreCopied) {
  store_.Set("management.socket", "/run/other.sock");
  store_.Set("vpn.max_retries", 3);
  store_.Set("vpn.connect_timeout", 30);
  // The upper-case "WARN" still maps to Level::Warn.
  store_.Set("log.level", "WARN");
  Config.Managed = true;  // Reload leaves it alone
  Config.Reload();
  EXPECT_EQ(Config.SocketPath, "/run/other.sock");
  EXPECT_EQ(Config.MaxRetries, 3);
  EXPECT_EQ(Config.ConnectTimeout, 30);
  EXPECT_TRUE(Config.Managed);
  EXPECT_EQ(log::GetLogLevel(), log::Level::Warn);
}

// Whether a key is set decides, not whether its value is nonzero: a stored 0 replaces the default
// of 5.
TEST_F(VpnctkConfig, KeysSetToZeroCountAsSet) {
  store_.Set("vpn.connect_timeout", 0);
  Config.Reload();
  EXPECT_EQ(Config.ConnectTimeout, 0);
}

TEST_F(VpnctkConfig, WithoutLogLevelTheLevelIsInfo) {
  log::SetLogLevel("debug");
  Config.Reload();
  EXPECT_EQ(log::GetLogLevel(), log::Level::Info);
}

TEST_F(VpnctkConfig, GetIntDefaults) {
  store_.Set("set", 42);
  store_.Set("zero", 0);
  store_.Set("word", "many");
  // For an unset key GetInt returns the first extra argument, or 0 without one; the third
  // argument, 9, is never the result in any case here. A set key returns the stored value even
  // when it is 0.
  EXPECT_EQ(Config.GetInt("unset"), 0);
  EXPECT_EQ(Config.GetInt("unset", 7, 9), 7);
  EXPECT_EQ(Config.GetInt("unset", -1), -1);
  EXPECT_EQ(Config.GetInt("set"), 42);
  EXPECT_EQ(Config.GetInt("set", 7, 9), 42);
  EXPECT_EQ(Config.GetInt("zero", 7), 0);
  // Set, but not a number: the store's reading, not the default.
  EXPECT_EQ(Config.GetInt("word", 7), 0);
}

// A store that records which operation was asked for which key, and
// answers each operation with a value of its own.
class RecordingStore final : public ConfigStore {
 public:
  // Mutable because every store operation is const.
  mutable std::vector<std::string> calls;

  // The comma operator records the call and then returns the operation's fixed answer.
  bool GetBool(std::string_view k) const override { return Note("GetBool", k), true; }
  Duration GetDuration(std::string_view k) const override {
    return Note("GetDuration", k), Duration(2s);
  }
  double GetFloat64(std::string_view k) const override { return Note("GetFloat64", k), 3.5; }
  std::int64_t GetInt(std::string_view k) const override { return Note("GetInt", k), 4; }
  std::int64_t GetInt64(std::string_view k) const override { return Note("GetInt64", k), 5; }
  std::string GetString(std::string_view k) const override {
    return Note("GetString", k), "six:" + std::string(k);
  }
  std::map<std::string, std::any> GetStringMap(std::string_view k) const override {
    return Note("GetStringMap", k), std::map<std::string, std::any>{{"seven", 7}};
  }
  std::map<std::string, std::string> GetStringMapString(std::string_view k) const override {
    return Note("GetStringMapString", k), std::map<std::string, std::string>{{"eight", "8"}};
  }
  std::map<std::string, std::vector<std::string>> GetStringMapStringSlice(
      std::string_view k) const override {
    Note("GetStringMapStringSlice", k);
    return {{"nine", {"9"}}};
  }
  std::vector<std::string> GetStringSlice(std::string_view k) const override {
    Note("GetStringSlice", k);
    return {"ten"};
  }
  TimePoint GetTime(std::string_view k) const override {
    return Note("GetTime", k), TimePoint(11s);
  }
  bool IsSet(std::string_view k) const override {
    Note("IsSet", k);
    // Only vpn.connect_timeout counts as set, so Reload reads just that one integer.
    return k == "vpn.connect_timeout";
  }

 private:
  void Note(const char* op, std::string_view key) const {
    calls.push_back(std::string(op) + " " + std::string(key));
  }
};

TEST_F(VpnctkConfig, ReloadReadsTheStoreInOrder) {
  RecordingStore store;
  SetConfigStore(store);
  Config.Reload();
  // Reload reads both strings without asking IsSet, then asks IsSet for each integer key and reads
  // only those that are set. vpn.max_retries is never read, so MaxRetries stays at 0.
  EXPECT_EQ(store.calls, (std::vector<std::string>{
                             "GetString log.level",
                             "GetString management.socket",
                             "IsSet vpn.max_retries",
                             "IsSet vpn.connect_timeout",
                             "GetInt vpn.connect_timeout",
                         }));
  EXPECT_EQ(Config.SocketPath, "six:management.socket");
  EXPECT_EQ(Config.MaxRetries, 0);
  EXPECT_EQ(Config.ConnectTimeout, 4);
}

// Each getter makes exactly one call to the store operation of the same name, with the key
// unchanged, and returns its answer as is; the map value is stored as an int, hence any_cast<int>.
TEST_F(VpnctkConfig, GettersForwardToTheSameOperation) {
  RecordingStore store;
  SetConfigStore(store);
  EXPECT_EQ(Config.GetString("k1"), "six:k1");
  EXPECT_TRUE(Config.GetBool("k2"));
  EXPECT_EQ(Config.GetInt64("k3"), 5);
  EXPECT_EQ(Config.GetFloat64("k4"), 3.5);
  EXPECT_EQ(Config.GetTime("k5"), TimePoint(11s));
  EXPECT_EQ(Config.GetDuration("k6"), Duration(2s));
  EXPECT_EQ(Config.GetStringSlice("k7"), std::vector<std::string>{"ten"});
  EXPECT_EQ(std::any_cast<int>(Config.GetStringMap("k8").at("seven")), 7);
  EXPECT_EQ(Config.GetStringMapString("k9").at("eight"), "8");
  EXPECT_EQ(Config.GetStringMapStringSlice("k10").at("nine"), std::vector<std::string>{"9"});
  EXPECT_EQ(store.calls, (std::vector<std::string>{
                             "GetString k1", "GetBool k2", "GetInt64 k3", "GetFloat64 k4",
                             "GetTime k5", "GetDuration k6", "GetStringSlice k7", "GetStringMap k8",
                             "GetStringMapString k9", "GetStringMapStringSlice k10"}));
}

}  // namespace
}  // namespace qirna::vpnctk
