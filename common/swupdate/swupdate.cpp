// The software-update record's JSON form and the compiled patterns.
#include "common/swupdate/swupdate.h"

#include <cstdio>
#include <cstdlib>

namespace qirna::swupdate {
namespace {

// Each input byte is one character, so "." also matches bytes that are not
// UTF-8; on UTF-8 text the matches are the same as character-wise ones, as
// every byte that delimits a group is ASCII.
const RE2& Compile(const char* pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  const RE2* re = new RE2(pattern, options);  // lives as long as the process
  if (!re->ok()) {
    std::fprintf(stderr, "swupdate: cannot compile %s: %s\n", pattern, re->error().c_str());
    std::abort();
  }
  return *re;
}

}  // namespace

const RE2& versionRegex = Compile(R"(-git\+(.*))");
const RE2& signatureRegex =
    Compile(R"((?s)(.*)-----BEGIN SIGNATURE-----\s+(.+)\s+-----END SIGNATURE-----\s+$)");

void to_json(nlohmann::ordered_json& j, const Update& u) {
  j = nlohmann::ordered_json::object();
  j["version"] = u.Version;
  j["name"] = u.Name;
  j["description"] = u.Description;
  j["critical"] = u.Critical;
  j["url"] = u.URL;
}

void from_json(const nlohmann::json& j, Update& u) {
  u = Update{};
  if (j.is_null()) return;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "update is not an object", &j);
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) it->get_to(u.Version);
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) it->get_to(u.Name);
  if (auto it = j.find("description"); it != j.end() && !it->is_null()) {
    it->get_to(u.Description);
  }
  if (auto it = j.find("critical"); it != j.end() && !it->is_null()) it->get_to(u.Critical);
  if (auto it = j.find("url"); it != j.end() && !it->is_null()) it->get_to(u.URL);
}

}  // namespace qirna::swupdate
