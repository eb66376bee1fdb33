// Floods of the development helper, for tests of the client's bounds: every
// Poll answered at once with many status events (--flood), and one Error
// event with a very long message (--long-error). Both begin with the first
// events the tunnel reports, a Connect's Connecting, so that a client can
// import and connect before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/event/event.h"

namespace qirna::devhelper {

struct FloodOptions {
  // --flood N: every Poll is answered at once with N more status events,
  // Connecting, Connected, Reasserting and Disconnected in turn.
  int events = 0;
  // --flood-for MS: the flood ends this long after it began; 0: never.
  std::chrono::milliseconds duration{0};
  // --long-error BYTES: one Error event whose message takes BYTES bytes, an
  // "x" and then "é" (two bytes each), padded with "x".
  std::size_t long_error = 0;
};

// The options' lines for the usage text.
extern const char kFloodUsage[];

// Takes the value of one of the options above, given by name; false for
// another name or a value that is not a count in range.
bool ParseFloodOption(std::string_view name, std::string_view value, FloodOptions& options);

class Flood final {
 public:
  explicit Flood(FloodOptions options);
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // How long a Poll with this timeout is held: not at all while flooding.
  std::chrono::milliseconds Hold(std::chrono::milliseconds timeout);
  // Appends what the flood adds to a Poll's events from the tunnel.
  void Add(std::vector<event::VPNStatusEvent>& events);

 private:
  bool floodingLocked(std::chrono::steady_clock::time_point now);

  const FloodOptions options_;
  std::mutex mu_;
  // When the flood began; none before the tunnel's first events.
  std::optional<std::chrono::steady_clock::time_point> began_;  // guarded by mu_
  bool over_ = false;                                           // guarded by mu_
  bool long_error_sent_ = false;                                // guarded by mu_
  std::int64_t polls_ = 0, sent_ = 0;                           // guarded by mu_
};

}  // namespace qirna::devhelper
