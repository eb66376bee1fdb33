// The interface and router of the system's primary IPv4 service: the
// kernel's IPv4 default route. A flat C interface for the helper side.
#pragma once

extern "C" {

// Fills `ifname` (16 bytes) with the interface name and `gateway` (40 bytes)
// with the router address, each as terminated text padded with zero bytes
// to the buffer's width. A value that is missing (no default route, or a
// default route without a router) leaves its buffer empty. Reports nothing.
void getDefaultRoute(char* ifname, char* gateway);

}  // extern "C"
