// Waiting for the desktop's tray before the status item is made. Qt decides
// once, when the first tray icon is made, whether the panel speaks D-Bus; an
// icon made before the panel is up falls back to an X11 tray that may never
// come, and stays hidden for the rest of the process. So the icon is made
// only once a tray is there: a StatusNotifierWatcher on the session bus
// with a host registered (what Qt itself asks for), or an X11 tray manager
// (the owner of the _NET_SYSTEM_TRAY_S<screen> selection). Main thread only.
#pragma once

#include <functional>

namespace qirna::vpntray {

// Runs `show` once a tray is there: before returning when there is one now,
// otherwise later from the event loop, as soon as one appears. Waiting is
// logged when it begins and when `show` has run.
void ShowWhenTrayExists(std::function<void()> show);

}  // namespace qirna::vpntray
