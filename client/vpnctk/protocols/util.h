// Two native operations of the protocols module that nothing in the client
// calls: a minimal stand-alone windowed application, and a network-service
// monitor that does nothing.
#pragma once

#include <cstdint>

extern "C" {

// Runs a minimal application: a menu bar whose application menu holds
// "Quit " + the process name (Ctrl+Q), and one 200x200 titled window named
// after the process at (20, 20). Must be called on the main thread; uses
// the process's QApplication, making one when there is none. Returns 0 once
// the application's event loop has ended (the Quit item ends it).
std::int32_t StartApp(void);

// Does nothing.
void MonitorNetworkServiceId(void);

}  // extern "C"
