// JSON form of the helper's error record.
#include "common/errors/errors.h"

namespace qirna::errors {

void to_json(nlohmann::ordered_json& j, const VPNError& e) {
  j = nlohmann::ordered_json::object();
  j["type"] = e.Type;
  j["message"] = e.Err;
}

void from_json(const nlohmann::json& j, VPNError& e) {
  // Resets first, so a reused record keeps nothing from before; a null value then yields an empty
  // record.
  e = VPNError{};
  if (j.is_null()) return;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "error is not an object", &j);
  // A key whose value is null is treated like a missing key.
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) e.Type = it->get<std::string>();
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) e.Err = it->get<std::string>();
}

}  // namespace qirna::errors
