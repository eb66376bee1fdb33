// Reader and writer of the profile file. The reader walks the document as a
// stream of events so that keys are taken in document order (a later
// duplicate wins, also across letter case) and nested values of unknown keys
// are skipped without being built.
#include "common/profile/profile_json.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/base/input_text.h"

namespace qirna::profile::detail {
namespace {

using json = nlohmann::json;

enum class FieldKind { Text, Integer };

struct Field {
  const char* key;
  FieldKind kind;
  std::string VPNProfile::*text;
  std::int64_t VPNProfile::*integer;
};

const Field kFields[] = {
    {"ca", FieldKind::Text, &VPNProfile::EncodedCA, nullptr},
    {"pkcs12", FieldKind::Text, &VPNProfile::EncodedClientPKCS12, nullptr},
    {"pkcs12_password", FieldKind::Text, &VPNProfile::ClientPKCS12Password, nullptr},
    {"username", FieldKind::Text, &VPNProfile::Username, nullptr},
    {"password", FieldKind::Text, &VPNProfile::Password, nullptr},
    {"token", FieldKind::Text, &VPNProfile::Token, nullptr},
    {"server", FieldKind::Text, &VPNProfile::Server, nullptr},
    {"server_list_url", FieldKind::Text, &VPNProfile::ServerListURL, nullptr},
    {"server_ping_count", FieldKind::Integer, nullptr, &VPNProfile::ServerPingCount},
};

// Letter case is ignored by simple case folding. Only two letters outside
// ASCII fold into an ASCII one ("ſ" U+017F into "s", the Kelvin sign U+212A
// into "k"); every other non-ASCII character keeps a key from matching.
bool FoldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {  // names are lower-case ASCII
    if (i >= key.size()) return false;
    const unsigned char c = key[i];
    if (c < 0x80) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      if (lower != want) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      if (want != 's') return false;
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      if (want != 'k') return false;
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

const Field* FindField(std::string_view key) {
  for (const Field& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const Field& f : kFields) {
    if (FoldEquals(key, f.key)) return &f;
  }
  return nullptr;
}

class Reader final : public nlohmann::json_sax<json> {
 public:
  explicit Reader(VPNProfile& out) : out_(out) {}

  const std::optional<Error>& syntax_error() const { return syntax_error_; }
  const std::optional<Error>& type_error() const { return type_error_; }

  bool null() override {
    // null gives the field its empty value, also over an earlier duplicate.
    if (const Field* f = ValueField()) {
      if (f->kind == FieldKind::Text) {
        (out_.*(f->text)).clear();
      } else {
        out_.*(f->integer) = 0;
      }
    } else if (depth_ == 0) {
      Mismatch("null");
    }
    return true;
  }
  bool boolean(bool) override { return Scalar("bool"); }
  bool number_integer(number_integer_t v) override {
    if (const Field* f = ValueField()) {
      if (f->kind == FieldKind::Integer) {
        out_.*(f->integer) = v;
      } else {
        Mismatch("number");
      }
    } else if (depth_ == 0) {
      Mismatch("number");
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (const Field* f = ValueField()) {
      if (f->kind == FieldKind::Integer &&
          v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out_.*(f->integer) = static_cast<std::int64_t>(v);
      } else {
        Mismatch("number " + std::to_string(v));
      }
    } else if (depth_ == 0) {
      Mismatch("number");
    }
    return true;
  }
  bool number_float(number_float_t, const string_t& text) override {
    // Fractions, exponents and integers beyond 64 bits all arrive here.
    return Scalar("number " + CutInput(text));
  }
  bool string(string_t& v) override {
    if (const Field* f = ValueField()) {
      if (f->kind == FieldKind::Text) {
        out_.*(f->text) = std::move(v);
      } else {
        Mismatch("string");
      }
    } else if (depth_ == 0) {
      Mismatch("string");
    }
    return true;
  }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool start_object(std::size_t) override { return Open("object"); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) Mismatch("array");
    return Open("array");
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      field_ = FindField(k);
      field_name_ = field_ ? field_->key : "";
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    // Cut by the token itself: a string can hold what reads like the end
    // of the message.
    syntax_error_ = Error(JSONDecoderMessage(ex.what(), token));
    return false;
  }

 private:
  // The field that a value at the top level of the object fills, if any.
  const Field* ValueField() const { return depth_ == 1 ? field_ : nullptr; }

  bool Scalar(const std::string& what) {
    if (ValueField() || depth_ == 0) Mismatch(what);
    return true;
  }

  bool Open(const char* what) {
    if (depth_ == 1 && field_) Mismatch(what);
    ++depth_;
    return true;
  }

  void Mismatch(const std::string& what) {
    if (type_error_) return;  // the first one is reported
    if (depth_ == 0) {
      type_error_ = Error("cannot read " + what + " as a profile: a profile is a JSON object");
      return;
    }
    const char* want = field_->kind == FieldKind::Text ? "string" : "64-bit integer";
    type_error_ = Error("cannot read " + what + " into profile field \"" + field_name_ +
                        "\" of type " + want);
  }

  VPNProfile& out_;
  int depth_ = 0;
  const Field* field_ = nullptr;
  std::string field_name_;
  std::optional<Error> syntax_error_;
  std::optional<Error> type_error_;
};

}  // namespace

Result<VPNProfile> DecodeJSON(std::string_view text) {
  // A byte order mark is not whitespace; the parser below would skip it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail("parse error at line 1, column 1: unexpected byte order mark");
  }
  VPNProfile p;
  Reader reader(p);
  json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                  /*strict=*/true, /*ignore_comments=*/false);
  // The whole document must be well formed before a type error counts.
  if (reader.syntax_error()) return Fail(*reader.syntax_error());
  if (reader.type_error()) return Fail(*reader.type_error());
  return p;
}

std::string EncodeJSON(const VPNProfile& p) {
  nlohmann::ordered_json j;
  for (const Field& f : kFields) {
    if (f.kind == FieldKind::Text) {
      j[f.key] = p.*(f.text);
    } else {
      j[f.key] = p.*(f.integer);
    }
  }
  // Text that is not UTF-8 cannot be written as it is; each bad byte becomes
  // U+FFFD rather than failing the whole write.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qirna::profile::detail
