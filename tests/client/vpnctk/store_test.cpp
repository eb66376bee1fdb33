// Tests of the configuration registry: keys without values, case, the
// conversions of stored texts, lists and maps.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/vpnctk/store.h"

namespace qirna::vpnctk {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The keys here are either never set or lie under a leaf: vpn.no_route holds a bool, so
// vpn.no_route.x has no value. Each getter then gives its type's zero (empty text, 0, false, a
// zero duration, a default TimePoint, empty containers), which is the same as reading a stored
// zero.
TEST(ConfigRegistry, KeyWithoutValueReadsAsZero) {
  ConfigRegistry r;
  r.Set("vpn.no_route", true);
  for (const char* key :
       {"vpn.max_retries", "management.socket", "nothing", "vpn.no_route.x", ""}) {
    // The same checks run for every key, so the trace names the key that failed.
    SCOPED_TRACE(key);
    EXPECT_FALSE(r.IsSet(key));
    EXPECT_EQ(r.GetString(key), "");
    EXPECT_EQ(r.GetInt(key), 0);
    EXPECT_EQ(r.GetInt64(key), 0);
    EXPECT_FALSE(r.GetBool(key));
    EXPECT_EQ(r.GetFloat64(key), 0.0);
    EXPECT_EQ(r.GetDuration(key), Duration(0));
    EXPECT_EQ(r.GetTime(key), TimePoint{});
    EXPECT_TRUE(r.GetStringSlice(key).empty());
    EXPECT_TRUE(r.GetStringMap(key).empty());
    EXPECT_TRUE(r.GetStringMapString(key).empty());
    EXPECT_TRUE(r.GetStringMapStringSlice(key).empty());
  }
}

TEST(ConfigRegistry, ValuesReadBackInAnyLetterCase) {
  ConfigRegistry r;
  r.Set("Log.Level", "Debug");
  // An explicit 0 counts as set, unlike the unset keys above that only read as 0.
  r.Set("vpn.max_retries", 0);
  r.Set("vpn.connect_timeout", 30);
  r.Set("vpn.no_route", true);
  r.Set("ratio", 0.25);
  r.Set("wait", Duration(1500ms));
  // The lookup ignores letter case, but the stored value keeps its own: "Debug" stays capitalised.
  EXPECT_EQ(r.GetString("log.level"), "Debug");
  EXPECT_TRUE(r.IsSet("LOG.LEVEL"));
  EXPECT_TRUE(r.IsSet("log"));              // a parent of a set key has a value: its children
  EXPECT_TRUE(r.IsSet("vpn.max_retries"));  // 0 is a value
  EXPECT_EQ(r.GetInt("VPN.Connect_Timeout"), 30);
  EXPECT_EQ(r.GetInt64("vpn.connect_timeout"), 30);
  EXPECT_TRUE(r.GetBool("vpn.no_route"));
  // A bool set as a value reads back as the text "true" through GetString.
  EXPECT_EQ(r.GetString("vpn.no_route"), "true");
  EXPECT_EQ(r.GetFloat64("ratio"), 0.25);
  EXPECT_EQ(r.GetDuration("wait"), Duration(1500ms));
  // Keys come back in lower case.
  EXPECT_EQ(r.GetStringMapString("log"), (std::map<std::string, std::string>{{"level", "Debug"}}));
}

// Set on a key replaces everything under it: a plain value at "vpn" drops the earlier child
// "vpn.no_route", and a text at "list" replaces the stored list.
TEST(ConfigRegistry, SetReplacesTheWholeKey) {
  ConfigRegistry r;
  r.Set("vpn.no_route", true);
  r.Set("vpn", "plain");
  EXPECT_EQ(r.GetString("vpn"), "plain");
  EXPECT_FALSE(r.IsSet("vpn.no_route"));
  r.Set("list", Strings{"a", "b"});
  r.Set("list", "c");
  // A plain text read as a list is split on whitespace, so "c" gives a list of one.
  EXPECT_EQ(r.GetStringSlice("list"), Strings{"c"});
}

TEST(ConfigRegistry, ListsAndMaps) {
  ConfigRegistry r;
  r.Set("servers", Strings{"a b", "c"});
  // Runs of spaces and tabs split the text, and leading and trailing ones are dropped: "  one
  // two\tthree " gives one, two, three.
  r.Set("words", "  one two\tthree ");
  r.Set("regions.eu", Strings{"fra", "ams"});
  r.Set("regions.us", "nyc sfo");
  r.Set("regions.default", "eu");
  r.Set("regions.deep.x", 1);

  // A stored list keeps its elements whole, so "a b" is not split.
  EXPECT_EQ(r.GetStringSlice("servers"), (Strings{"a b", "c"}));
  EXPECT_EQ(r.GetStringSlice("words"), (Strings{"one", "two", "three"}));
  EXPECT_TRUE(r.GetStringSlice("regions").empty()) << "a map is no list";
  // A stored list has no text form, so GetString gives the empty text.
  EXPECT_EQ(r.GetString("servers"), "");

  // Each child is read as a list: lists stay as stored, and texts are split on whitespace, as "nyc
  // sfo" gives nyc and sfo.
  const auto slices = r.GetStringMapStringSlice("regions");
  EXPECT_EQ(slices.at("eu"), (Strings{"fra", "ams"}));
  EXPECT_EQ(slices.at("us"), (Strings{"nyc", "sfo"}));
  EXPECT_EQ(slices.at("default"), Strings{"eu"});

  EXPECT_EQ(r.GetStringMapString("regions").at("default"), "eu");

  // GetStringMap keeps each child's stored form: eu, us, default and deep, the last as a nested
  // map of its own children.
  const auto map = r.GetStringMap("regions");
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(std::any_cast<std::string>(map.at("default")), "eu");
  EXPECT_EQ(std::any_cast<Strings>(map.at("eu")), (Strings{"fra", "ams"}));
  const auto deep = std::any_cast<std::map<std::string, std::any>>(map.at("deep"));
  // The integer 1 set at regions.deep.x comes back as the text "1".
  EXPECT_EQ(std::any_cast<std::string>(deep.at("x")), "1");
}

struct IntCase {
  const char* text;
  std::int64_t value;
};

// ToInt64 takes an optional sign and decimal digits, plus a fraction only if it is all zeros:
// "3.000" gives 3, but "3.", "3.5", spaces, hex and exponents give 0. The range is exactly int64,
// so INT64_MAX plus one gives 0, the same as failing text.
TEST(ConfigConvert, Integers) {
  const IntCase cases[] = {{"7", 7},
                           {"-7", -7},
                           {"+7", 7},
                           {"3.0", 3},
                           {"3.000", 3},
                           {"3.", 0},
                           {"3.5", 0},
                           {"abc", 0},
                           {"", 0},
                           {" 7", 0},
                           {"7 ", 0},
                           {"0x10", 0},
                           {"true", 0},
                           {"1e3", 0},
                           {"9223372036854775807", INT64_MAX},
                           {"-9223372036854775808", INT64_MIN},
                           {"9223372036854775808", 0}};
  for (const auto& c : cases) {
    // The quotes around the text make leading and trailing spaces visible in a failure.
    EXPECT_EQ(convert::ToInt64(c.text), c.value) << '"' << c.text << '"';
  }
}

// Only these six spellings are true. Any other text is false, including mixed case such as "tRUE",
// a leading space, and words such as "yes" or "on".
TEST(ConfigConvert, Booleans) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"})
    EXPECT_TRUE(convert::ToBool(yes)) << yes;
  for (const char* no : {"0", "f", "false", "", "yes", "on", "tRUE", " true"}) {
    EXPECT_FALSE(convert::ToBool(no)) << no;
  }
}

// ToFloat64 takes a sign, decimals and an exponent ("+1.5e2" is 150). Any leftover character, a
// leading space or a doubled sign gives 0.0.
TEST(ConfigConvert, Floats) {
  EXPECT_EQ(convert::ToFloat64("0.25"), 0.25);
  EXPECT_EQ(convert::ToFloat64("+1.5e2"), 150.0);
  EXPECT_EQ(convert::ToFloat64("-2"), -2.0);
  for (const char* bad : {"", "abc", "1.5x", " 1", "+-1"})
    EXPECT_EQ(convert::ToFloat64(bad), 0.0) << bad;
}

// ToDuration adds up number-and-unit pairs: "1h30m" is 60 + 30 minutes, and "+3m0.5s" is 180 s +
// 0.5 s = 180500 ms. A bare number counts whole nanoseconds, so "1.5" gives 1 ns. Unlike ToInt64,
// "1." is accepted and gives 1 s. Anything past the int64 nanosecond range gives 0: 3000000 h is
// 1.08e19 ns, which is more than INT64_MAX (about 9.22e18).
TEST(ConfigConvert, Durations) {
  struct Case {
    const char* text;
    Duration value;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"5", 5ns},  // a bare number counts nanoseconds
      {"1.5", 1ns},
      {"250ms", 250ms},
      {"1.5s", 1500ms},
      {"1h30m", 90min},
      {"-2us", -2us},
      {"2\u00b5s", 2us},
      {"+3m0.5s", 180500ms},
      {".5s", 500ms},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"9223372036854775808ns", 0ns},  // overflow
      {"3000000h", 0ns},               // overflow
      {"s", 0ns},
      {"1", 1ns},
      {"1x", 0ns},
      {"1.s", 1s},
      {"", 0ns},
      {"-", 0ns},
      {"1 s", 0ns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert::ToDuration(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(ConfigConvert, Times) {
  using namespace std::chrono;
  // The base instant is in UTC. A time with no zone is read as UTC, and the plain number
  // 1136214245 is read as Unix seconds for the same instant.
  const TimePoint base = sys_days{2006y / January / 2} + 15h + 4min + 5s;
  struct Case {
    const char* text;
    TimePoint value;
  };
  // An offset is subtracted to reach UTC: 22:04:05+07:00 minus 7 h is 15:04:05. A date alone means
  // midnight. An impossible date, hour 24, an offset that is not ±hh:mm, or a point with no digits
  // after it all give the default TimePoint.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", base},
      {"2006-01-02T15:04:05", base},
      {"2006-01-02 15:04:05", base},
      {"2006-01-02T15:04:05.25Z", base + 250ms},
      {"2006-01-02T22:04:05+07:00", base},
      {"2006-01-02T08:04:05-07:00", base},
      {"2006-01-02", sys_days{2006y / January / 2}},
      {"1136214245", base},
      {"2006-02-30", TimePoint{}},
      {"2006-01-02T24:00:00Z", TimePoint{}},
      {"2006-01-02T15:04:05+7", TimePoint{}},
      {"2006-01-02T15:04:05.Z", TimePoint{}},
      {"yesterday", TimePoint{}},
      {"", TimePoint{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert::ToTime(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace qirna::vpnctk
