// The registry of named counters.
#include "common/tun/counters.h"

#include <mutex>

namespace qirna::tun {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::string, Counter*>> entries;  // publication order
};

// Reached through a function so that publication from any module's start-up
// finds it constructed.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Result<void> PublishCounter(std::string name, Counter& counter) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& entry : r.entries) {
    if (entry.first == name) return Fail("counter name already published: " + name);
  }
  r.entries.emplace_back(std::move(name), &counter);
  return {};
}

Counter* FindCounter(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& entry : r.entries) {
    if (entry.first == name) return entry.second;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::int64_t>> PublishedCounters() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(r.entries.size());
  for (const auto& [name, counter] : r.entries) out.emplace_back(name, counter->Value());
  return out;
}

}  // namespace qirna::tun
