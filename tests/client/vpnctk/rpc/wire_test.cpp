// The bytes of the management protocol without a connection: request text
// escapes, reply classification and the "%v" text of JSON values.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/vpnctk/rpc/encode.h"
#include "client/vpnctk/rpc/records.h"
#include "client/vpnctk/rpc/reply.h"
#include "common/base/input_text.h"
#include "common/event/event.h"

namespace qirna::rpc {
namespace {

// `text` decoded as a reply's value; it lives as long as `doc`'s next Parse.
JSONValue Decode(JSONDocument& doc, std::string_view text) {
  // Parse failures are reported as non-fatal test failures that quote the text, so the case that
  // broke can be found in the output.
  auto v = doc.Parse(text);
  if (!v) ADD_FAILURE() << text << ": " << v.error().Message();
  return *v;
}

// A fresh string for each call, so one case's quoted output never runs into the next.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(RPCEncode, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028 and \u2029", R"("\u2028 and \u2029")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      // Broken UTF-8 becomes U+FFFD, one per bad byte: a lone continuation,
      // a cut sequence, an overlong form and a surrogate.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << c.in;
}

TEST(RPCEncode, ValuesKeepKeyOrderAndFailOnNaN) {
  // An ordered object keeps insertion order, so "z" must come before "a" in the output. The array
  // checks number forms: the largest uint64 stays exact, 1e21 prints as 1e+21 and 1e-7 as 1e-7.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = 1;
  v["a"] = nullptr;
  v["m"] = {true, -2, 18446744073709551615ull, 0.5, 1e21, 1e-7, "<"};
  std::string out;
  ASSERT_TRUE(AppendValue(out, v));
  EXPECT_EQ(out, R"({"z":1,"a":null,"m":[true,-2,18446744073709551615,0.5,1e+21,1e-7,"\u003c"]})");

  std::string bad;
  // NaN has no JSON form, so AppendValue returns an error instead of writing text.
  auto r = AppendValue(bad, nlohmann::ordered_json(std::nan("")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
}

TEST(RPCEncode, ArgumentRecords) {
  std::string out;
  // The expected text shows kPollTimeout written as 10000.
  AppendJSON(out, PollArgs{kPollTimeout});
  EXPECT_EQ(out, R"({"timeout":10000})");
  out.clear();
  AppendJSON(out, NoArgs{});
  EXPECT_EQ(out, "{}");
  out.clear();
  AppendJSON(out, DisconnectArgs{true});
  EXPECT_EQ(out, R"({"force":true})");
  out.clear();
  // The '&' in a record's string field is escaped just as in StringEscapes.
  AppendJSON(out, AuthArgs{"p&w"});
  EXPECT_EQ(out, R"({"password":"p\u0026w"})");
}

// Each reply has one of three outcomes: a failure that gives up the connection (failure non-null),
// an error reply (is_error), or a plain result. A non-empty string "error" wins even when a result
// is present, and an empty one becomes "unspecified error". A null or absent error with a null or
// absent result fails as "<nil>". Any non-string error fails with its "%v" text: 1000000 gives
// "1e+06" but 123456 stays as it is, and object keys come out sorted.
TEST(RPCReply, ClassificationTable) {
  struct Case {
    const char* reply;
    const char* failure;  // giving the connection up; null when a reply
    bool is_error;
    const char* message;  // the request's error message
  } cases[] = {
      {R"({"id":3,"result":{"status":1},"error":null})", nullptr, false, ""},
      {R"({"id":3,"result":0})", nullptr, false, ""},
      {R"({"id":3,"result":{"a":1},"error":"boom"})", nullptr, true, "boom"},
      {R"({"id":3,"result":null,"error":"boom"})", nullptr, true, "boom"},
      {R"({"id":3,"error":"boom"})", nullptr, true, "boom"},
      {R"({"id":3,"result":{"status":1},"error":""})", nullptr, true, "unspecified error"},
      {R"({"id":3,"error":""})", nullptr, true, "unspecified error"},
      {R"({"id":3,"result":null,"error":null})", "invalid error <nil>", false, ""},
      {R"({"id":3})", "invalid error <nil>", false, ""},
      {R"({"id":3,"result":{},"error":5})", "invalid error 5", false, ""},
      {R"({"id":3,"error":-2.5})", "invalid error -2.5", false, ""},
      {R"({"id":3,"error":1000000})", "invalid error 1e+06", false, ""},
      {R"({"id":3,"error":123456})", "invalid error 123456", false, ""},
      {R"({"id":3,"error":0.00001})", "invalid error 1e-05", false, ""},
      {R"({"id":3,"error":0.0001})", "invalid error 0.0001", false, ""},
      {R"({"id":3,"result":{},"error":true})", "invalid error true", false, ""},
      {R"({"id":3,"error":{"b":[1,"x"],"a":null}})", "invalid error map[a:<nil> b:[1 x]]", false,
       ""},
      {R"({"id":3,"error":[]})", "invalid error []", false, ""},
  };
  // One document serves every case. Each decoded value is used up by ClassifyReply before the next
  // Parse replaces it.
  JSONDocument doc;
  for (const auto& c : cases) {
    auto r = ClassifyReply(Decode(doc, c.reply));
    if (c.failure) {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().Message(), c.failure) << c.reply;
      continue;
    }
    ASSERT_TRUE(r) << c.reply << ": " << r.error().Message();
    // Every accepted case carries id 3.
    EXPECT_EQ(r->Id, 3u);
    EXPECT_EQ(r->IsError, c.is_error) << c.reply;
    EXPECT_EQ(r->Error, c.message) << c.reply;
  }
}

// An error text of any length from the helper becomes an error of at most
// kMaxShownText bytes and "...": the records of a failed call and the
// notification of a refused Connect show it. Shorter ones stay as they are.
TEST(RPCReply, LongErrorTextIsCut) {
  JSONDocument doc;
  // A text of exactly kMaxShownText bytes is the longest one that is kept whole.
  const std::string at_bound(kMaxShownText, 'e');
  auto kept = ClassifyReply(Decode(doc, R"({"id":3,"error":")" + at_bound + "\"}"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Error, at_bound);

  // 15 MiB, with a two-byte character across the cut.
  std::string huge(kMaxShownText - 1, 'e');
  // The two-byte character takes bytes kMaxShownText-1 and kMaxShownText, so it would cross the
  // bound. The cut drops all of it rather than split it, which leaves kMaxShownText-1 'e's before
  // "...".
  huge += "\u00e9";
  // 15 << 20 is 15 MiB of filler after the character.
  huge.append(15 << 20, 'x');
  auto cut = ClassifyReply(Decode(doc, R"({"id":3,"error":")" + huge + "\"}"));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->IsError);
  EXPECT_EQ(cut->Error, std::string(kMaxShownText - 1, 'e') + "...");
}

TEST(RPCReply, IdMustBeUnsignedAndReplyAnObject) {
  JSONDocument doc;
  // A missing id reads as 0 and is not refused.
  auto absent = ClassifyReply(Decode(doc, R"({"result":1})"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->Id, 0u);
  auto big = ClassifyReply(Decode(doc, R"({"id":18446744073709551615,"result":1})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Id, 18446744073709551615ull);

  // The bad cases are a negative id, a string id, a fraction, 2^64 (one past uint64), and replies
  // that are not objects. Each is refused with the decoder's "cannot unmarshal" wording.
  for (const char* bad :
       {R"({"id":-1,"result":1})", R"({"id":"1","result":1})", R"({"id":1.5,"result":1})",
        R"({"id":18446744073709551616,"result":1})", R"([1])", R"("text")", R"(7)"}) {
    auto r = ClassifyReply(Decode(doc, bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("json: cannot unmarshal")) << r.error().Message();
  }

  // The decoder reads -0 as 0: the id's text tells them apart. The last "id"
  // of the reply counts, its key unescaped; an "id" inside the result does
  // not.
  struct Case {
    const char* reply;
    bool refused;
  } zeros[] = {
      {R"({"id":0,"result":1})", false},
      {R"( {"id" : -0 ,"result":1})", true},
      {R"({"result":1,"id":-0})", true},
      {R"({"id":-0,"result":1,"id":0})", false},
      {R"({"id":0,"result":1,"id":-0})", true},
      {R"({"i\u0064":-0,"result":1})", true},
      {R"({"result":{"id":-0},"id":0})", false},
      {R"({"result":"\"id\":-0","id":0})", false},
      {"\xEF\xBB\xBF"
       R"({"id":-0,"result":1})",
       true},
  };
  // Only -0 written as the last "id" key of the reply is refused. The last case shows that a
  // byte-order mark before the reply does not hide it.
  for (const auto& c : zeros) {
    SCOPED_TRACE(c.reply);
    auto r = ClassifyReply(Decode(doc, c.reply));
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Id, 0u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "json: cannot unmarshal number -0 into reply field id of type uint64");
  }
  // The message quotes the id's own text, so "-0.0" appears here where the cases above show "-0".
  auto negative_float = ClassifyReply(Decode(doc, R"({"id":-0.0,"result":1})"));
  ASSERT_FALSE(negative_float);
  EXPECT_EQ(negative_float.error().Message(),
            "json: cannot unmarshal number -0.0 into reply field id of type uint64");
}

TEST(RPCRecords, ResultDecoding) {
  JSONDocument doc;
  VPNResult v;
  // The unknown key "other" is skipped, not refused.
  ASSERT_TRUE(FromJSON(Decode(doc, R"({"status":1,"error":"x","other":[]})"), v));
  EXPECT_EQ(v.Status, 1);
  EXPECT_EQ(v.Error, "x");

  PollResult p;
  // A null events list decodes as an empty one.
  ASSERT_TRUE(FromJSON(Decode(doc, R"({"events":null})"), p));
  EXPECT_TRUE(p.Events.empty());
  ASSERT_TRUE(FromJSON(Decode(doc,
                              R"({"events":[{"time":7,"type":"status","fatal":true,
                               "error":{"type":"auth_fail","message":"authentication failed"},
                               "status":8},null,{"status":4,"extra":1}]})"),
                       p));
  // The null entry still counts as an event, and its status decodes as Invalid. The assertions
  // below also fix status 8 to Error and status 4 to Connected.
  ASSERT_EQ(p.Events.size(), 3u);
  EXPECT_EQ(p.Events[0].Time, 7);
  EXPECT_EQ(p.Events[0].Type, "status");
  EXPECT_TRUE(p.Events[0].Fatal);
  ASSERT_TRUE(p.Events[0].Error);
  EXPECT_EQ(p.Events[0].Error->Type, "auth_fail");
  EXPECT_EQ(p.Events[0].Status, event::VPNStatus::Error);
  EXPECT_EQ(p.Events[1].Status, event::VPNStatus::Invalid);
  EXPECT_EQ(p.Events[2].Status, event::VPNStatus::Connected);

  // These messages name the record and field and its int64 type. A number written as 1.0 is
  // refused, and so is 2^63, one past the int64 range.
  struct Bad {
    const char* json;
    const char* message;
  } bad[] = {
      {R"([])", "json: cannot unmarshal array into StatusResult"},
      {R"({"status":"3"})", "json: cannot unmarshal string into StatusResult.status of type int64"},
      {R"({"status":1.0})",
       "json: cannot unmarshal number 1.0 into StatusResult.status of type int64"},
      {R"({"status":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into StatusResult.status of type int64"},
  };
  for (const auto& b : bad) {
    StatusResult s;
    auto r = FromJSON(Decode(doc, b.json), s);
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().Message(), b.message);
  }
  AuthResult a;
  // A non-boolean success, an events object instead of an array, and a string status are each
  // refused.
  EXPECT_FALSE(FromJSON(Decode(doc, R"({"success":1})"), a));
  EXPECT_FALSE(FromJSON(Decode(doc, R"({"events":{}})"), p));
  EXPECT_FALSE(FromJSON(Decode(doc, R"({"events":[{"status":"x"}]})"), p));
}

// A Poll reply's events decode as the status event record's own decoder
// reads them: the same fields, or the same error.
TEST(RPCRecords, EventsDecodeAsTheEventRecordDoes) {
  // The list includes duplicate keys, wrong types and extra fields. For each one, both decoders
  // must settle on the same fields or the same error.
  const char* events[] = {
      R"({"time":7,"type":"status","fatal":true,"status":8,
          "error":{"type":"auth_fail","message":"authentication failed","x":1}})",
      R"({"status":4,"extra":[1,{"a":2}],"time":-9223372036854775808})",
      R"({"status":"x","status":3,"type":null,"error":null})",
      R"({"error":{},"fatal":false})",
      R"({"status":3,"status":"x"})",
      R"({"time":"1"})",
      R"({"time":1.0})",
      R"({"time":9223372036854775808})",
      R"({"type":5})",
      R"({"fatal":"no"})",
      R"({"fatal":1})",
      R"({"error":"boom"})",
      R"({"error":[]})",
      R"({"error":{"type":1}})",
      R"({"error":{"message":false}})",
      R"({"status":true})",
      R"({"status":{}})",
  };
  JSONDocument doc;
  for (const char* text : events) {
    SCOPED_TRACE(text);
    // want stays empty when the reference decoder throws. Its message with "json: " in front is
    // then the expected error.
    std::optional<event::VPNStatusEvent> want;
    std::string want_error;
    try {
      want = event::StatusEventFromJSON(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception& e) {
      want_error = "json: " + DecoderMessage(e);
    }
    PollResult got;
    // Each event is checked as the only element of a Poll reply's events array.
    auto r = FromJSON(Decode(doc, std::string(R"({"events":[)") + text + "]}"), got);
    if (!want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), want_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(got.Events.size(), 1u);
    const auto& e = got.Events[0];
    EXPECT_EQ(e.Time, want->Time);
    EXPECT_EQ(e.Type, want->Type);
    EXPECT_EQ(e.Fatal, want->Fatal);
    EXPECT_EQ(e.Status, want->Status);
    // Either both decoders give an error record or neither does, and only then are its fields
    // compared.
    ASSERT_EQ(e.Error != nullptr, want->Error != nullptr);
    if (e.Error) {
      EXPECT_EQ(e.Error->Type, want->Error->Type);
      EXPECT_EQ(e.Error->Err, want->Error->Err);
    }
  }
}

}  // namespace
}  // namespace qirna::rpc
