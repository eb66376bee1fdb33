// A thread's run loop: file descriptors watched for input, each with a
// handler that runs on the loop's thread when the descriptor is readable.
// Each thread has its own loop (Current()); only that thread runs it, while
// sources may be added and removed, and the loop stopped, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qirna::notify {

class RunLoop final {
 public:
  using SourceId = std::uint64_t;
  using Handler = std::function<void()>;

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The calling thread's loop, made on first use. Holders may keep it past
  // the thread's end.
  static std::shared_ptr<RunLoop> Current();

  // Runs `handler` on the loop's thread whenever `fd` is readable. The loop
  // does not own `fd`.
  SourceId AddSource(int fd, Handler handler);
  // After this returns, the source's handler is not started again. An
  // unknown id does nothing.
  void RemoveSource(SourceId id);

  // Waits up to `timeout` (negative: without limit) for readable sources
  // or Stop(), and runs the handler of each readable source once. Returns
  // the number of handlers run.
  int RunOnce(std::chrono::milliseconds timeout);
  // Runs until Stop() is called.
  void Run();
  // Ends Run(), or the wait of the current or next RunOnce().
  void Stop();

 private:
  struct Source {
    SourceId id;
    int fd;
    std::shared_ptr<Handler> handler;
  };
  void Wake();

  std::mutex mu_;
  std::vector<Source> sources_;
  SourceId next_ = 1;
  bool stopped_ = false;
  int wake_fd_ = -1;  // eventfd: wakes the wait when sources change or on Stop()
};

}  // namespace qirna::notify
