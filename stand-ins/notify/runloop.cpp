// The per-thread run loop, over poll(2) and an eventfd for wake-ups.
#include "stand-ins/notify/runloop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qirna::notify {

// The eventfd is non-blocking so that Wake's write and RunOnce's drain never stall. The
// constructor throws std::system_error when no eventfd can be made.
RunLoop::RunLoop() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

RunLoop::~RunLoop() {
  ::close(wake_fd_);
}

std::shared_ptr<RunLoop> RunLoop::Current() {
  // This is a thread_local shared_ptr, so each thread gets its own loop on first call. A returned
  // copy keeps the loop alive after its thread ends.
  thread_local std::shared_ptr<RunLoop> loop = std::make_shared<RunLoop>();
  return loop;
}

RunLoop::SourceId RunLoop::AddSource(int fd, Handler handler) {
  SourceId id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    sources_.push_back({id, fd, std::make_shared<Handler>(std::move(handler))});
  }
  // The wake makes a poll already in progress return, so the next RunOnce rebuilds its descriptor
  // set with the new fd.
  Wake();
  return id;
}

void RunLoop::RemoveSource(SourceId id) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(sources_, [id](const Source& s) { return s.id == id; });
  }
  Wake();
}

// Each wake adds 1 to the eventfd counter. Several wakes before a wait therefore collapse into one
// readable event, which RunOnce clears with a single read.
void RunLoop::Wake() {
  const std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing to report.
  (void)!::write(wake_fd_, &one, sizeof one);
}

int RunLoop::RunOnce(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  std::vector<SourceId> ids;
  {
    std::lock_guard lock(mu_);
    // Slot 0 is always the wake fd, so source i sits at fds[i] and its id at ids[i - 1].
    fds.push_back({wake_fd_, POLLIN, 0});
    for (const auto& s : sources_) {
      fds.push_back({s.fd, POLLIN, 0});
      ids.push_back(s.id);
    }
  }
  // A negative timeout becomes poll's -1, which waits forever; 250 ms becomes 250.
  const int wait_ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  int ready;
  // The poll is retried on EINTR. Any other error, like a timeout, returns 0 handlers run.
  while ((ready = ::poll(fds.data(), fds.size(), wait_ms)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return 0;
  // Reading resets the counter to zero; otherwise every later poll would return at once.
  if (fds[0].revents) {
    std::uint64_t count;
    (void)!::read(wake_fd_, &count, sizeof count);
  }
  int ran = 0;
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    std::shared_ptr<Handler> handler;
    {
      // A handler run earlier in this round may have removed this source.
      std::lock_guard lock(mu_);
      auto it = std::find_if(sources_.begin(), sources_.end(),
                             [&](const Source& s) { return s.id == ids[i - 1]; });
      if (it == sources_.end()) continue;
      // The handler is copied as a shared_ptr so that it outlives a RemoveSource made while it
      // runs.
      handler = it->handler;
    }
    (*handler)();
    ++ran;
  }
  return ran;
}

void RunLoop::Run() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        // The flag is cleared so that a later Run() starts afresh. A Stop() before Run() makes
        // that Run() return without waiting.
        stopped_ = false;
        return;
      }
    }
    RunOnce(std::chrono::milliseconds(-1));
  }
}

void RunLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  Wake();
}

}  // namespace qirna::notify
