// The helper's status-event records: text forms, the JSON they are written
// as, and how poll replies decode into them (with the error records they
// carry).
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/errors/errors.h"
#include "common/event/event.h"
#include "common/log/text.h"

namespace qirna::event {
namespace {

using errors::VPNError;

// Sets Type to StatusEventType and Fatal to false, so each case varies only the time, the status
// and the error.
VPNStatusEvent Event(std::int64_t time, VPNStatus status, std::shared_ptr<const VPNError> error) {
  VPNStatusEvent e;
  e.Time = time;
  e.Type = StatusEventType;
  e.Fatal = false;
  e.Error = std::move(error);
  e.Status = status;
  return e;
}

// Values 0 to 8 have names; every other value, negative or above 8, prints as its number in angle
// brackets, down to the int64 minimum.
TEST(VPNStatus, TextForms) {
  struct Case {
    std::int64_t value;
    const char* want;
  };
  const Case cases[] = {
      {0, "Invalid"},
      {1, "Initializing"},
      {2, "Disconnected"},
      {3, "Connecting"},
      {4, "Connected"},
      {5, "Reasserting"},
      {6, "Disconnecting"},
      {7, "Shutdown"},
      {8, "Error"},
      {9, "<9>"},
      {12, "<12>"},
      {-1, "<-1>"},
      {std::numeric_limits<std::int64_t>::min(), "<-9223372036854775808>"},
  };
  for (const auto& c : cases) {
    // The cast accepts any int64, so String must cope with values outside the enumerators.
    EXPECT_EQ(String(static_cast<VPNStatus>(c.value)), c.want);
    // Log records show the state by its name too.
    EXPECT_EQ(log::Text(static_cast<VPNStatus>(c.value)), c.want);
  }
}

// The text nests the VPNEvent part inside the status part; a null error prints as <nil> and a
// present one by its message.
TEST(VPNStatusEvent, TextForms) {
  const auto auth = std::make_shared<const VPNError>(errors::ErrAuthenticationFailed);
  struct Case {
    VPNStatusEvent event;
    std::string event_part;
    std::string whole;
  };
  // Status 12 and an error with an empty message print "Error=" followed by nothing, which differs
  // from <nil>; the empty Type prints the same way.
  VPNStatusEvent fatal_empty = Event(-3, VPNStatus{12}, std::make_shared<const VPNError>());
  fatal_empty.Type = "";
  fatal_empty.Fatal = true;
  const Case cases[] = {
      {Event(1, VPNStatus::Connected, nullptr),
       "VPNEvent[Time=1 Type=status Fatal=false Error=<nil>]",
       "VPNStatusEvent[Status=Connected VPNEvent[Time=1 Type=status Fatal=false Error=<nil>]]"},
      {Event(1, VPNStatus::Error, auth),
       "VPNEvent[Time=1 Type=status Fatal=false Error=authentication failed]",
       "VPNStatusEvent[Status=Error VPNEvent[Time=1 Type=status Fatal=false Error=authentication "
       "failed]]"},
      {fatal_empty,  // an error with an empty message, no quoting anywhere
       "VPNEvent[Time=-3 Type= Fatal=true Error=]",
       "VPNStatusEvent[Status=<12> VPNEvent[Time=-3 Type= Fatal=true Error=]]"},
  };
  for (const auto& c : cases) {
    // The qualified call gives the base part alone, the same text that appears inside the whole.
    EXPECT_EQ(c.event.VPNEvent::String(), c.event_part);
    EXPECT_EQ(c.event.String(), c.whole);
    EXPECT_EQ(log::Text(c.event), c.whole);
  }
}

// Keys come out as time, type, fatal, error, status; the status is written as its number, not its
// name, and a missing error as JSON null.
TEST(VPNStatusEvent, WrittenAsOneFlatObjectInKeyOrder) {
  const auto auth = std::make_shared<const VPNError>(errors::ErrAuthenticationFailed);
  const auto untyped = std::make_shared<const VPNError>(VPNError{"", "x"});
  struct Case {
    VPNStatusEvent event;
    const char* want;
  };
  const Case cases[] = {
      {Event(1, VPNStatus::Connected, nullptr),
       R"({"time":1,"type":"status","fatal":false,"error":null,"status":4})"},
      {Event(1, VPNStatus::Error, auth),
       R"({"time":1,"type":"status","fatal":false,"error":{"type":"auth_fail","message":"authentication failed"},"status":8})"},
      {Event(0, VPNStatus{-2}, untyped),
       R"({"time":0,"type":"status","fatal":false,"error":{"type":"","message":"x"},"status":-2})"},
      {VPNStatusEvent{}, R"({"time":0,"type":"","fatal":false,"error":null,"status":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSON(c.event).dump(), c.want);
    EXPECT_EQ(nlohmann::ordered_json(c.event).dump(), c.want);
    // What is written reads back the same.
    EXPECT_EQ(StatusEventFromJSON(nlohmann::json::parse(c.want)).String(), c.event.String());
  }
}

// Missing keys, null values and even a null document all decode to zero values; unknown keys, and
// extra fields inside the error object, are ignored.
TEST(VPNStatusEvent, DecodesMissingAndNullKeysAsZero) {
  struct Case {
    const char* json;
    std::string want;  // the decoded event's text form
  };
  const Case cases[] = {
      {R"({"status":4})",
       "VPNStatusEvent[Status=Connected VPNEvent[Time=0 Type= Fatal=false Error=<nil>]]"},
      {R"({})", "VPNStatusEvent[Status=Invalid VPNEvent[Time=0 Type= Fatal=false Error=<nil>]]"},
      {"null", "VPNStatusEvent[Status=Invalid VPNEvent[Time=0 Type= Fatal=false Error=<nil>]]"},
      {R"({"time":null,"type":null,"fatal":null,"error":null,"status":null})",
       "VPNStatusEvent[Status=Invalid VPNEvent[Time=0 Type= Fatal=false Error=<nil>]]"},
      {R"({"status":12,"type":"status","time":-5,"fatal":true})",
       "VPNStatusEvent[Status=<12> VPNEvent[Time=-5 Type=status Fatal=true Error=<nil>]]"},
      {R"({"status":8,"error":{"message":"m"},"unknown":[1,{"a":2}]})",
       "VPNStatusEvent[Status=Error VPNEvent[Time=0 Type= Fatal=false Error=m]]"},
      {R"({"error":{"type":"auth_fail","message":null,"extra":1}})",
       "VPNStatusEvent[Status=Invalid VPNEvent[Time=0 Type= Fatal=false Error=]]"},
      {R"({"time":9223372036854775807,"status":-9223372036854775808})",
       "VPNStatusEvent[Status=<-9223372036854775808> VPNEvent[Time=9223372036854775807 Type= "
       "Fatal=false Error=<nil>]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusEventFromJSON(nlohmann::json::parse(c.json)).String(), c.want) << c.json;
  }
  // An error object without a message still gives an error record, with an empty Err and the Type
  // it names.
  const auto e = StatusEventFromJSON(nlohmann::json::parse(R"({"error":{"type":"auth_fail"}})"));
  ASSERT_NE(e.Error, nullptr);
  EXPECT_EQ(e.Error->Type, "auth_fail");
  EXPECT_EQ(e.Error->Err, "");
}

// Decoding is strict about types: a number given as a string, a number with a fraction or an
// exponent (even 4.0 or 1e3), an integer outside int64, or an error or document that is not an
// object throws from both decoding paths.
TEST(VPNStatusEvent, ValueOfTheWrongTypeFailsTheDecoding) {
  const char* cases[] = {
      R"({"status":"4"})",
      R"({"status":4.5})",
      R"({"status":4.0})",
      R"({"status":9223372036854775808})",
      R"({"time":1.5})",
      R"({"time":1e3})",
      R"({"time":"1"})",
      R"({"time":-9223372036854775809})",
      R"({"type":5})",
      R"({"type":["status"]})",
      R"({"fatal":1})",
      R"({"fatal":"false"})",
      R"({"error":"authentication failed"})",
      R"({"error":[]})",
      R"({"error":{"message":5}})",
      R"({"error":{"type":true}})",
      R"([{"status":4}])",
      R"("status")",
  };
  for (const char* json : cases) {
    const auto j = nlohmann::json::parse(json);
    EXPECT_THROW(StatusEventFromJSON(j), nlohmann::json::exception) << json;
    EXPECT_THROW(j.get<VPNStatusEvent>(), nlohmann::json::exception) << json;
  }
}

// Each decoding builds its own error record, never the predefined object, yet records with the
// same kind and message compare equal.
TEST(VPNStatusEvent, DecodedErrorsAreNewRecords) {
  const auto j = nlohmann::json::parse(
      R"({"time":1,"type":"status","fatal":false,"error":{"type":"auth_fail","message":"authentication failed"},"status":8})");
  const auto a = j.get<VPNStatusEvent>();
  const auto b = j.get<VPNStatusEvent>();
  EXPECT_EQ(a.Time, b.Time);
  EXPECT_EQ(a.Type, b.Type);
  EXPECT_EQ(a.Fatal, b.Fatal);
  EXPECT_EQ(a.Status, b.Status);
  ASSERT_NE(a.Error, nullptr);
  ASSERT_NE(b.Error, nullptr);
  EXPECT_NE(a.Error.get(), b.Error.get());
  EXPECT_NE(a.Error.get(), &errors::ErrAuthenticationFailed);
  EXPECT_EQ(*a.Error, *b.Error);
  // Recognised by kind and message, as the event loop does.
  EXPECT_EQ(*a.Error, errors::ErrAuthenticationFailed);
  // Copies share the one record.
  const VPNStatusEvent copy = a;
  // Error is a shared_ptr, so copying the event copies the pointer and both events point at one
  // record.
  EXPECT_EQ(copy.Error.get(), a.Error.get());
}

}  // namespace
}  // namespace qirna::event
