// The record of an available software update, and the two patterns that
// pick a build suffix out of a version and split a signed text.
#pragma once

#include <string>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

namespace qirna::swupdate {

struct Update {
  std::string Version;
  std::string Name;
  std::string Description;
  bool Critical = false;
  std::string URL;

  friend bool operator==(const Update&, const Update&) = default;
};

// {"version", "name", "description", "critical", "url"} in this order.
void to_json(nlohmann::ordered_json& j, const Update& u);
// null and missing keys leave zero values; a value of the wrong type, and a
// value that is not an object, throw nlohmann::json::type_error.
void from_json(const nlohmann::json& j, Update& u);

// Compiled once, before main runs. Group 1: everything after the first
// "-git+" up to the end of its line.
extern const RE2& versionRegex;
// Group 1: the signed content; group 2: the signature between the markers.
extern const RE2& signatureRegex;

}  // namespace qirna::swupdate
