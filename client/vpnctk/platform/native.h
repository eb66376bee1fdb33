// The native library of the platform module: helper installation over the
// privileged-helper stand-in, the XPC start exchange on both sides, and the
// network-change monitor. A flat C interface; the functions print their
// trace lines on standard output and report through integer results.
#pragma once

#include <cstdint>

extern "C" {

// Helper installation: 1 on success, 0 otherwise.
std::int32_t install_helper(const char* label);
std::int32_t is_helper_installed(const char* label);
std::int32_t remove_helper(const char* label);

// XPC start exchange, client side. Returns a malloc'ed "socket\npassword"
// text that the caller frees, or null.
char* open_xpc_connection(const char* name, const char* version);
// Cancels the current connection.
void close_xpc(void);

// XPC start exchange, helper side: answers start requests on the service
// `name` until the process ends. Returns once the listener runs.
void open_xpc_listener(const char* name, const char* version, const char* socket,
                       const char* password);

// Network-change monitor: 0 registered, -1 failed.
std::int32_t register_network_change_monitor(void);
void remove_network_change_monitor(void);
// The monitor's callback for each batch of DNS-state changes: posts the
// network-change notification once. The three arguments are ignored.
void onDynamicStoreChanged(void* store, void* changedKeys, void* info);
// Blocks until a route is deleted or changed: 0; 1 for a routing message of
// another version; 2 when the routing socket cannot be opened.
std::int32_t wait_for_route_change(void);

// Exported entry point of the application side; logs one line.
void helperCallback(void);

}  // extern "C"
