// The process-local notification centre: observers register for a name and
// a post hands the notification to each of them synchronously, on the
// posting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qirna::notify {

class NotificationCenter final {
 public:
  // Called with the notification's name and object.
  using Observer = std::function<void(std::string_view name, const void* object)>;
  using Token = std::uint64_t;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Registers `observer` for notifications named `name`.
  Token AddObserver(std::string name, Observer observer);
  // Unregisters; an unknown token does nothing.
  void RemoveObserver(Token token);
  // Delivers to every observer of `name` before returning. Observers may add
  // or remove observers while being called.
  void Post(std::string_view name, const void* object);

 private:
  struct Entry {
    Token token;
    std::string name;
    std::shared_ptr<Observer> observer;
  };
  std::mutex mu_;
  Token next_ = 1;
  std::vector<Entry> entries_;
};

// The one centre of this process.
NotificationCenter& LocalCenter();

}  // namespace qirna::notify
