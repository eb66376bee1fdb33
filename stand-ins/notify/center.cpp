// The process-local notification centre.
#include "stand-ins/notify/center.h"

#include <algorithm>
#include <memory>

namespace qirna::notify {

NotificationCenter::Token NotificationCenter::AddObserver(std::string name, Observer observer) {
  std::lock_guard lock(mu_);
  const Token token = next_++;
  entries_.push_back({token, std::move(name), std::make_shared<Observer>(std::move(observer))});
  return token;
}

void NotificationCenter::RemoveObserver(Token token) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::Post(std::string_view name, const void* object) {
  // Observers run without the lock, so that they may call back into the
  // centre; they are kept alive by the copies taken here.
  std::vector<std::shared_ptr<Observer>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.name == name) targets.push_back(e.observer);
    }
  }
  for (const auto& observer : targets) (*observer)(name, object);
}

NotificationCenter& LocalCenter() {
  static NotificationCenter* center = new NotificationCenter();  // never destroyed
  return *center;
}

}  // namespace qirna::notify
