// The epoll loop: one-shot sources by token, a wake-up eventfd, and retry
// deadlines as the wait's time-out.
#include "stand-ins/xpc/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qirna::xpc {

using Clock = std::chrono::steady_clock;

// Shared between the loop and its thread, so that the thread can outlive a
// loop destroyed from one of its own reports.
struct Loop::State {
  // The map holds the source's shared pointer, which is what keeps the source alive until Remove.
  struct Watched {
    int fd;
    std::shared_ptr<Source> source;
  };

  ~State() {
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Adding 1 to the eventfd counter makes it readable, which ends epoll_wait. A failed
  // non-blocking write is ignored: it fails only when the counter is full, and then the descriptor
  // is readable anyway.
  void Wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // A copy of the pointer is returned, so the source outlives a Remove made during its own Ready.
  std::shared_ptr<Source> Find(std::uint64_t token) {
    std::lock_guard lock(mu);
    auto it = watched.find(token);
    return it == watched.end() ? nullptr : it->second.source;
  }

  // The wait's time-out in milliseconds for the earliest retry; -1 for none.
  int Timeout() {
    std::lock_guard lock(mu);
    if (retries.empty()) return -1;
    // A linear scan finds the earliest deadline. Ceil rounds up so the wait never ends early: 2.3
    // ms left becomes 3. A passed deadline gives 0, and anything beyond 60 s is capped, then
    // recomputed on the next round.
    auto first = std::min_element(retries.begin(), retries.end())->first;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  }

  // Takes the retries that are due.
  std::vector<std::uint64_t> DueRetries() {
    std::vector<std::uint64_t> due;
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    // Due entries are collected and erased in one pass, so each retry is reported exactly once.
    std::erase_if(retries, [&](const auto& r) {
      if (r.first > now) return false;
      due.push_back(r.second);
      return true;
    });
    return due;
  }

  void Run() {
    epoll_event events[64];
    while (!stop) {
      const int n = ::epoll_wait(epoll_fd, events, std::size(events), Timeout());
      // EINTR just starts another round. Any other epoll_wait error ends the thread for good.
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n && !stop; ++i) {
        const std::uint64_t token = events[i].data.u64;
        if (token == 0) {
          std::uint64_t count;
          // The counter is drained so the wake-up descriptor, which is not one-shot, stops being
          // reported.
          [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof count);
          continue;
        }
        // A source removed after the wait returned is not reported.
        if (auto source = Find(token)) source->Ready(events[i].events);
      }
      // Retries are reported after the socket events of the round, with events 0.
      for (std::uint64_t token : DueRetries()) {
        if (stop) break;
        if (auto source = Find(token)) source->Ready(0);
      }
    }
  }

  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::uint64_t next_token = 1;  // 0 is the wake-up descriptor's
  std::unordered_map<std::uint64_t, Watched> watched;
  // The list is unordered, and one token may have several pending deadlines.
  std::vector<std::pair<Clock::time_point, std::uint64_t>> retries;
  std::thread thread;
};

std::shared_ptr<Loop> Loop::Create() {
  auto state = std::make_shared<State>();
  state->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On failure, State's destructor closes whichever descriptors were opened.
  if (state->epoll_fd < 0 || state->wake_fd < 0) return nullptr;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = 0;
  if (::epoll_ctl(state->epoll_fd, EPOLL_CTL_ADD, state->wake_fd, &wake) != 0) return nullptr;
  try {
    // The thread holds its own reference to State, so State lives as long as the thread.
    state->thread = std::thread([state] { state->Run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::shared_ptr<Loop>(new Loop(std::move(state)));
}

Loop::Loop(std::shared_ptr<State> state) : state_(std::move(state)) {}

Loop::~Loop() {
  state_->stop = true;
  state_->Wake();
  // Joining its own thread is impossible, so the thread is detached instead. It then sees stop,
  // returns, and drops the last reference to State.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

std::uint64_t Loop::Add(int fd, std::shared_ptr<Source> source, std::uint32_t events) {
  std::lock_guard lock(state_->mu);
  const std::uint64_t token = state_->next_token++;
  epoll_event e{};
  // After one report, the descriptor stays silent until Arm re-enables it.
  e.events = events | EPOLLONESHOT;
  e.data.u64 = token;
  // Registered before epoll may report it.
  state_->watched.emplace(token, State::Watched{fd, std::move(source)});
  if (::epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &e) != 0) {
    // If epoll refuses the descriptor, the entry is dropped along with the loop's reference to the
    // source, and 0 is returned.
    state_->watched.erase(token);
    return 0;
  }
  return token;
}

void Loop::Arm(std::uint64_t token, std::uint32_t events) {
  std::lock_guard lock(state_->mu);
  auto it = state_->watched.find(token);
  if (it == state_->watched.end()) return;
  epoll_event e{};
  e.events = events | EPOLLONESHOT;
  e.data.u64 = token;
  ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_MOD, it->second.fd, &e);
}

void Loop::Remove(std::uint64_t token) {
  // It is declared before the guard, so it is destroyed after mu is unlocked. The source's
  // destructor therefore never runs with mu held.
  std::shared_ptr<Source> dropped;  // released after the lock
  std::lock_guard lock(state_->mu);
  auto it = state_->watched.find(token);
  if (it == state_->watched.end()) return;
  ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  dropped = std::move(it->second.source);
  state_->watched.erase(it);
  // Pending retries for the token go too. Tokens are never reused, since next_token only grows.
  std::erase_if(state_->retries, [&](const auto& r) { return r.second == token; });
}

void Loop::RetryAfter(std::uint64_t token, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(state_->mu);
    state_->retries.emplace_back(Clock::now() + delay, token);
  }
  // The thread may be waiting with a longer time-out.
  state_->Wake();
}

}  // namespace qirna::xpc
