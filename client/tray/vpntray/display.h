// The desktop's display: opening it when the application object is made,
// and the end Qt gives the process when the display goes away.
#pragma once

namespace qirna::vpntray {

// Makes the application object, which opens the display, unless it exists;
// on the main thread. Qt ends a program that cannot open a display by abort,
// after advising it be reinstalled; here instead the process ends with
// status 1 after the error record "could not open a display: " naming the
// display variables it was given (DISPLAY, WAYLAND_DISPLAY and a chosen
// QT_QPA_PLATFORM). Qt's own warnings on the way are written as usual.
void OpenDisplay();

// Qt's X11 platform ends the process with exit(1) when its connection to the
// X server breaks (logout, a restarted X server), from inside the run loop
// on the main thread, after "The X11 connection broke". The C library would
// then run its exit handlers and static destructors while the client's
// other threads go on using what they destroy. While the run loop runs, such
// an exit calls `handler` first, on the thread that called exit; the handler
// ends the process itself. The last one set counts.
void SetDisplayLostHandler(void (*handler)());

// Marks the run loop as running or not (runTrayIcon, around exec). The
// first call registers the exit hook, as late as possible: exit runs the
// handlers registered after it first, and those before it never.
void SetRunLoopRunning(bool running);

}  // namespace qirna::vpntray
