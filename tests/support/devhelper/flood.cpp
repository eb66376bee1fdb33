// The development helper's floods: what they add to each Poll, and when.
#include "tests/support/devhelper/flood.h"

#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/log/log.h"

namespace qirna::devhelper {
namespace {

// The statuses a flood sends, in turn; `sent_ % 4` picks the next one.
constexpr event::VPNStatus kCycle[] = {event::VPNStatus::Connecting, event::VPNStatus::Connected,
                                       event::VPNStatus::Reasserting,
                                       event::VPNStatus::Disconnected};
// The reply to one Poll stays well within the client's 16 MiB.
constexpr std::uint64_t kMaxEvents = 100'000;
// 15.5 MiB (16,252,928 bytes), which leaves 512 KiB below 16 MiB for the rest of the Poll's reply.
constexpr std::uint64_t kMaxLongError = 15 * 1024 * 1024 + 512 * 1024;

// Fails on an empty text, a sign, trailing characters, overflow or a value above `max`; "12x"
// fails because from_chars stops at the "x".
bool ParseCount(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && out <= max;
}

// Time is wall-clock nanoseconds since the epoch; the flood's own timing uses the steady clock
// instead.
event::VPNStatusEvent StatusEvent(event::VPNStatus status) {
  event::VPNStatusEvent e;
  e.Time = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  e.Type = event::StatusEventType;
  e.Status = status;
  return e;
}

// Keeps adding two-byte "é" only while the whole pair fits, so the 'x' padding never splits one:
// for 6 bytes, "x" and two "é" make 5, and one 'x' pads it to 6.
std::string LongMessage(std::size_t bytes) {
  std::string text = "x";
  while (text.size() + 2 <= bytes) text += "\xC3\xA9";
  text.resize(bytes, 'x');
  return text;
}

}  // namespace

const char kFloodUsage[] =
    "  --flood N              from the first tunnel event on, answer every Poll at once\n"
    "                         with N more status events\n"
    "  --flood-for MS         end the flood MS milliseconds after it began (default: never)\n"
    "  --long-error BYTES     after the first tunnel event, an Error event whose message\n"
    "                         takes BYTES bytes\n";

bool ParseFloodOption(std::string_view name, std::string_view value, FloodOptions& options) {
  std::uint64_t n = 0;
  if (name == "--flood" && ParseCount(value, kMaxEvents, n)) {
    // n is at most kMaxEvents, so it fits in an int.
    options.events = static_cast<int>(n);
  } else if (name == "--flood-for" && ParseCount(value, 24 * 3600 * 1000, n)) {
    options.duration = std::chrono::milliseconds(n);
  } else if (name == "--long-error" && ParseCount(value, kMaxLongError, n)) {
    options.long_error = n;
  } else {
    return false;
  }
  return true;
}

Flood::Flood(FloodOptions options) : options_(options) {}

// The caller holds mu_; over_ latches, so the end is logged once and the flood never restarts.
bool Flood::floodingLocked(std::chrono::steady_clock::time_point now) {
  if (options_.events <= 0 || !began_ || over_) return false;
  if (options_.duration.count() > 0 && now - *began_ >= options_.duration) {
    over_ = true;
    log::Info("flood over after ", polls_, " polls with ", sent_, " events");
    return false;
  }
  return true;
}

std::chrono::milliseconds Flood::Hold(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  // A zero hold lets the poller answer at once instead of waiting out the timeout.
  return floodingLocked(std::chrono::steady_clock::now()) ? std::chrono::milliseconds(0) : timeout;
}

void Flood::Add(std::vector<event::VPNStatusEvent>& events) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!began_) {
    // Polls that come back empty before the tunnel's first events leave the flood unstarted.
    if (events.empty()) return;
    began_ = now;
    if (options_.events > 0) log::Info("flood begins: ", options_.events, " events per poll");
  }
  // Sent once, on the first Poll that reaches here after the flood has begun.
  if (options_.long_error > 0 && !long_error_sent_) {
    long_error_sent_ = true;
    event::VPNStatusEvent e = StatusEvent(event::VPNStatus::Error);
    e.Fatal = true;
    e.Error = std::make_shared<const errors::VPNError>(
        errors::VPNError{"tunnel", LongMessage(options_.long_error)});
    events.push_back(std::move(e));
  }
  if (!floodingLocked(now)) return;
  ++polls_;
  // sent_ carries over between Polls: with 3 events per Poll, the first gets Connecting, Connected
  // and Reasserting, and the next starts with Disconnected.
  for (int i = 0; i < options_.events; ++i)
    events.push_back(StatusEvent(kCycle[static_cast<std::size_t>(sent_++ % 4)]));
}

}  // namespace qirna::devhelper
