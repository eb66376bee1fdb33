// An epoll loop on one thread: the sockets of a listener and all its peers,
// or the socket of one client connection.
//
// Sources are armed one-shot: once reported, a source is not reported again
// until it arms itself anew. A source that pauses (its handlers are behind)
// therefore costs the loop nothing, and a source with more to read goes to
// the back of the ready list when it re-arms, so every ready peer gets one
// turn per round however much one of them sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace qirna::xpc {

class Loop final {
 public:
  class Source {
   public:
    // On the loop's thread, with no lock of the loop held. `events` as epoll
    // reports them, or 0 when a retry asked for with RetryAfter is due.
    virtual void Ready(std::uint32_t events) = 0;

   protected:
    ~Source() = default;
  };

  // Null when the system gives no epoll instance, eventfd or thread.
  static std::shared_ptr<Loop> Create();
  // Ends the thread. Dropping the last reference from inside Ready is
  // allowed: the thread then ends on its own after that report.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Watches `fd` for `source`, armed for `events` (EPOLLIN, EPOLLOUT, ...;
  // hang-ups and errors are always reported). The loop keeps the source
  // alive until Remove. Returns the source's token, 0 on failure.
  std::uint64_t Add(int fd, std::shared_ptr<Source> source, std::uint32_t events);
  // Arms the source again for `events`; a removed token is ignored.
  void Arm(std::uint64_t token, std::uint32_t events);
  // Stops watching and drops the loop's reference; call it before closing
  // the descriptor. Safe from any thread, also from inside Ready.
  void Remove(std::uint64_t token);
  // Reports the source with 0 once `delay` has passed, unless it is removed
  // meanwhile.
  void RetryAfter(std::uint64_t token, std::chrono::milliseconds delay);

 private:
  struct State;
  explicit Loop(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace qirna::xpc
