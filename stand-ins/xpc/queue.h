// A serial dispatch queue: one worker thread runs the submitted tasks one at
// a time, in submission order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace qirna::xpc {

class Queue final {
 public:
  explicit Queue(std::string label);
  // Runs the tasks already submitted, then ends the worker. Dropping the last
  // reference from inside a task is allowed: the worker then ends on its own.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void Async(std::function<void()> task);
  const std::string& Label() const { return label_; }

 private:
  struct State;

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace qirna::xpc
