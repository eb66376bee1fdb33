// The software-update record's JSON form and the two patterns.
#include <gtest/gtest.h>

#include "common/swupdate/swupdate.h"

namespace qirna::swupdate {
namespace {

// Update is built positionally from version, name, description, critical and url, and an
// ordered_json keeps insertion order. The exact dump therefore checks the encoder's key order as
// well as the escaping of the quotes in the description.
TEST(Update, JSONKeysInOrderAndBack) {
  const Update u{"1.0.2", "Qirna", "Fixes \"things\"", true, "https://example.com/u"};
  nlohmann::ordered_json j = u;
  EXPECT_EQ(j.dump(), R"({"version":"1.0.2","name":"Qirna","description":"Fixes \"things\"",)"
                      R"("critical":true,"url":"https://example.com/u"})");
  // Decoding the dumped text must give back a record equal to the original, so nothing is lost in
  // the round trip.
  EXPECT_EQ(nlohmann::json::parse(j.dump()).get<Update>(), u);
  // A null field and an unknown key both decode to the default record: null counts as absent and
  // extra keys are ignored.
  EXPECT_EQ(nlohmann::json::parse(R"({"critical":null,"x":1})").get<Update>(), Update{});
  // A field that is present with the wrong type throws instead of being skipped like the null
  // above.
  EXPECT_THROW(nlohmann::json::parse(R"({"critical":"yes"})").get<Update>(),
               nlohmann::json::type_error);
}

// As the event and error records: null is the empty record, any other value
// that is not an object, and a field of the wrong type, fail the decoding.
TEST(Update, DecodingFailsForValuesOfTheWrongType) {
  // Null as a whole value is the empty record, unlike every non-object value in the table below.
  EXPECT_EQ(nlohmann::json(nullptr).get<Update>(), Update{});
  struct Case {
    const char* json;
    std::string error;
  };
  // The prefix is the library's type_error id 302, followed by the record's own message for a
  // value that is not an object.
  const std::string not_object = "[json.exception.type_error.302] update is not an object";
  // An array holding a valid object still fails: the decoder does not unwrap it.
  const Case cases[] = {
      {R"("1.0.2")", not_object},
      {"5", not_object},
      {"1.5", not_object},
      {"true", not_object},
      {"[]", not_object},
      {R"([{"version":"1.0.2"}])", not_object},
      {R"({"version":1})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"name":{}})", "[json.exception.type_error.302] type must be string, but is object"},
      {R"({"critical":"yes"})",
       "[json.exception.type_error.302] type must be boolean, but is string"},
      {R"({"url":[]})", "[json.exception.type_error.302] type must be string, but is array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      (void)nlohmann::json::parse(c.json).get<Update>();
      // ADD_FAILURE records the failure but lets the loop go on, so one bad row does not hide the
      // rest.
      ADD_FAILURE() << "decoded";
    } catch (const nlohmann::json::type_error& e) {
      // The whole what() text is compared, so a change in the library's message wording also fails
      // here.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(Patterns, AreCompiledBeforeMainWithTheirExactText) {
  // Both patterns are namespace-scope RE2 objects, compiled during static initialization; ASSERT
  // stops before pattern() is read from a broken one.
  ASSERT_TRUE(versionRegex.ok());
  ASSERT_TRUE(signatureRegex.ok());
  EXPECT_EQ(versionRegex.pattern(), R"(-git\+(.*))");
  EXPECT_EQ(signatureRegex.pattern(),
            R"((?s)(.*)-----BEGIN SIGNATURE-----\s+(.+)\s+-----END SIGNATURE-----\s+$)");
  // The group counts must equal the output arguments that the PartialMatch calls below pass: one
  // for the suffix, two for content and signature.
  EXPECT_EQ(versionRegex.NumberOfCapturingGroups(), 1);
  EXPECT_EQ(signatureRegex.NumberOfCapturingGroups(), 2);
}

struct VersionCase {
  const char* text;
  bool matches;
  std::string suffix;
};

// The pattern is unanchored, so PartialMatch takes the first "-git+" anywhere and the greedy group
// runs to the end of the text. The dot does not cross a newline, hence "abc"; without the plus,
// "1.0-git6c1641" fails.
TEST(VersionRegex, PicksTheBuildSuffix) {
  const VersionCase cases[] = {
      {"1.0.6-git+6c1641", true, "6c1641"},
      {"1.0.1", false, ""},
      {"1.0-git6c1641", false, ""},
      {"-git+", true, ""},
      {"2.0-git+abc-git+def", true, "abc-git+def"},  // after the first marker
      {"1.0-git+abc\nmore", true, "abc"},            // up to the end of its line
      {"1.0-git+\xff\xfe", true, "\xff\xfe"},        // any byte is a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared per case, so a failed match leaves it empty, as the expected "" requires.
    std::string suffix;
    EXPECT_EQ(RE2::PartialMatch(c.text, versionRegex, &suffix), c.matches);
    EXPECT_EQ(suffix, c.suffix);
  }
}

struct SignatureCase {
  const char* name;
  std::string text;
  bool matches;
  std::string content, signature;
};

// (?s) lets the greedy content group cross lines up to the last BEGIN marker. \s+$ needs
// whitespace after END and nothing else after it. In SpacesAroundSignature, (.+) takes "SIG \n"
// and leaves one "\n" for the \s+ before END.
TEST(SignatureRegex, SplitsContentAndSignature) {
  const std::string begin = "-----BEGIN SIGNATURE-----";
  const std::string end = "-----END SIGNATURE-----";
  const SignatureCase cases[] = {
      {"OneLine", "{\"a\":1}\n" + begin + "\nSIG\n" + end + "\n", true, "{\"a\":1}\n", "SIG"},
      {"NoLineEndAtEnd", "c\n" + begin + "\nSIG\n" + end, false, "", ""},
      {"TrailingWhitespace", "c\n" + begin + "\nSIG\n" + end + " \r\n\t", true, "c\n", "SIG"},
      {"TextAfterEnd", "c\n" + begin + "\nSIG\n" + end + "\nx\n", false, "", ""},
      {"SeveralLines", "c\n" + begin + "\nAB\nCD\r\nEF\n" + end + "\n", true, "c\n",
       "AB\nCD\r\nEF"},
      {"SpacesAroundSignature", "c\n" + begin + " \n\n SIG \n\n" + end + "\n", true, "c\n",
       "SIG \n"},
      {"NoWhitespaceAfterBegin", "c\n" + begin + "SIG\n" + end + "\n", false, "", ""},
      {"NoWhitespaceBeforeEnd", "c\n" + begin + "\nSIG" + end + "\n", false, "", ""},
      {"EmptySignature", "c\n" + begin + "\n\n" + end + "\n", false, "", ""},
      {"NoContent", begin + "\nSIG\n" + end + "\n", true, "", "SIG"},
      // With two signed blocks the last begin marker splits the text.
      {"TwoBlocks", "a\n" + begin + "\nS1\n" + end + "\nb\n" + begin + "\nS2\n" + end + "\n", true,
       "a\n" + begin + "\nS1\n" + end + "\nb\n", "S2"},
      {"NoMarkers", "just text\n", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content, signature;
    EXPECT_EQ(RE2::PartialMatch(c.text, signatureRegex, &content, &signature), c.matches);
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(signature, c.signature);
  }
}

}  // namespace
}  // namespace qirna::swupdate
