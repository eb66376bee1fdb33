// qirna-desktop-harness: the desktop harness as a program, driven by a line
// protocol on standard input (for end-to-end tests and for a person at a
// terminal). Every command answers with its output lines and then "ok" or
// "error: <reason>". Notifications are printed as they arrive
// ("notification: [title] text"), and status items as they come and go
// ("item: <bus name> <path>", "item gone: ...").
//
//   menu                       the status item's menu, "menu: " lines
//   click <label>              clicks the first item with that label
//   click-id <id>              clicks the item with that dbusmenu id
//   activate [x y]             a left click on the status item at x, y of
//                              the screen (Activate; default 0 0)
//   notifications              every notification recorded so far
//   wait-item [ms]             waits for a status item (default 10000 ms)
//   wait-notifications <n> [ms] waits until n notifications were recorded
//   items                      the registered status items
//   watcher up|down            the panel's watcher takes or drops its name
//                              (a panel starting or ending)
//   type <text>                types the text into the focused window
//   key <keys>                 presses keys there (xdotool names: Return,
//                              Tab, Escape, ctrl+a)
//   screenshot <file.png>      saves the whole screen
//   quit                       ends the harness (so does end of input)
//
// The last three let a person at a terminal fill in the client's file
// dialog and prompts on a display they cannot see.
//
// With --interactive the menu is also printed whenever an item registers or
// its menu changes. With --no-watcher the desktop starts without a tray
// ("watcher up" brings it).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "common/process/process.h"
#include "tests/support/desktop/harness.h"

namespace {

using qirna::desktop::DesktopHarness;
using qirna::desktop::Notification;
using qirna::desktop::StatusItem;

std::mutex g_out;

// Whole lines at once, flushed: the reader may be a test on a pipe.
void Print(const std::string& text) {
  std::lock_guard lock(g_out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string NotificationLine(const Notification& n) {
  return "notification: [" + n.summary + "] " + n.body + "\n";
}

std::string MenuLines(DesktopHarness& harness, std::string& error) {
  auto menu = harness.Menu();
  if (!menu) {
    error = menu.error().Message();
    return {};
  }
  std::string out;
  std::istringstream lines(qirna::desktop::FormatMenu(*menu));
  for (std::string line; std::getline(lines, line);) out += "menu: " + line + "\n";
  return out;
}

// Prints the menu after registrations and layout changes, a little later so
// that a burst of changes gives one listing.
class MenuPrinter {
 public:
  explicit MenuPrinter(DesktopHarness& harness) : harness_(harness), thread_([this] { Run(); }) {}
  ~MenuPrinter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Poke() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || pending_; });
      if (stop_) return;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lock.lock();
      pending_ = false;
      lock.unlock();
      std::string error;
      const std::string menu = MenuLines(harness_, error);
      if (!menu.empty()) Print(menu + "> ");
      lock.lock();
    }
  }

  DesktopHarness& harness_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stop_ = false;
  std::thread thread_;
};

std::chrono::milliseconds ParseMs(std::istringstream& in, int fallback) {
  int ms = fallback;
  if (!(in >> ms)) ms = fallback;
  return std::chrono::milliseconds(ms);
}

std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

// One command; false ends the program.
bool Execute(DesktopHarness& harness, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  if (!(in >> command)) return true;
  std::string out;
  std::string error;
  if (command == "menu") {
    out = MenuLines(harness, error);
  } else if (command == "click") {
    const std::string label = Rest(in);
    if (auto r = harness.Click(label); !r) error = r.error().Message();
  } else if (command == "click-id") {
    int id = 0;
    if (!(in >> id)) {
      error = "usage: click-id <id>";
    } else if (auto r = harness.ClickId(id); !r) {
      error = r.error().Message();
    }
  } else if (command == "activate") {
    std::int32_t x = 0, y = 0;
    std::istringstream point(Rest(in));
    std::string extra;
    if (!(point >> std::ws).eof() && (!(point >> x >> y) || point >> extra)) {
      error = "usage: activate [x y]";
    } else if (auto r = harness.Activate(x, y); !r) {
      error = r.error().Message();
    }
  } else if (command == "notifications") {
    for (const auto& n : harness.Notifications()) out += NotificationLine(n);
  } else if (command == "wait-item") {
    if (auto item = harness.WaitForItem(ParseMs(in, 10000)))
      out = "item: " + item->service + " " + item->path + "\n";
    else
      error = "no status item";
  } else if (command == "wait-notifications") {
    std::size_t count = 0;
    if (!(in >> count)) {
      error = "usage: wait-notifications <n> [ms]";
    } else if (!harness.WaitForNotifications(count, ParseMs(in, 10000))) {
      error = "fewer than " + std::to_string(count) + " notifications";
    }
  } else if (command == "watcher") {
    std::string how;
    in >> how;
    if (how != "up" && how != "down") {
      error = "usage: watcher up|down";
    } else if (auto r = how == "up" ? harness.StartWatcher() : harness.StopWatcher(); !r) {
      error = r.error().Message();
    }
  } else if (command == "items") {
    for (const auto& item : harness.Items())
      out += "item: " + item.service + " " + item.path + "\n";
  } else if (command == "type" || command == "key" || command == "screenshot") {
    const std::string rest = Rest(in);
    std::vector<std::string> args;
    std::string program = "xdotool";
    if (command == "type") {
      args = {"type", "--delay", "20", "--", rest};
    } else if (command == "key") {
      args = {"key", "--delay", "20"};
      std::istringstream keys(rest);
      for (std::string key; keys >> key;) args.push_back(key);
    } else {
      program = "import";
      args = {"-window", "root", rest};
    }
    if (rest.empty()) {
      error = "usage: " + command + " <" + (command == "screenshot" ? "file" : "text") + ">";
    } else if (auto r = qirna::process::Run(program, args); !r) {
      error = program + ": " + r.error().Message();
    }
  } else if (command == "quit") {
    Print("ok\n");
    return false;
  } else if (command == "help") {
    out =
        "commands: menu, click <label>, click-id <id>, activate [x y], notifications,\n"
        "          wait-item [ms], wait-notifications <n> [ms], items, watcher up|down,\n"
        "          type <text>, key <keys>, screenshot <file.png>, quit\n";
  } else {
    error = "unknown command " + command;
  }
  Print(out + (error.empty() ? "ok\n" : "error: " + error + "\n"));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool interactive = false;
  DesktopHarness::StartOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--interactive") {
      interactive = true;
    } else if (arg == "--no-watcher") {
      options.watcher = false;
    } else {
      std::fprintf(stderr, "usage: qirna-desktop-harness [--interactive] [--no-watcher]\n");
      return 2;
    }
  }

  QCoreApplication app(argc, argv);
  DesktopHarness harness;
  std::unique_ptr<MenuPrinter> printer;
  if (interactive) printer = std::make_unique<MenuPrinter>(harness);
  harness.OnNotification([](const Notification& n) { Print(NotificationLine(n)); });
  harness.OnItemRegistered([&](const StatusItem& item) {
    Print("item: " + item.service + " " + item.path + "\n");
    if (printer) printer->Poke();
  });
  harness.OnItemGone(
      [](const StatusItem& item) { Print("item gone: " + item.service + " " + item.path + "\n"); });
  if (printer) harness.OnMenuChanged([&](const StatusItem&) { printer->Poke(); });

  if (auto started = harness.Start(options); !started) {
    std::fprintf(stderr, "qirna-desktop-harness: %s\n", started.error().Message().c_str());
    return 1;
  }
  Print(interactive ? "ready: type \"help\" for the commands\n> " : "ready\n");
  for (std::string line; std::getline(std::cin, line);) {
    if (!Execute(harness, line)) break;
    if (interactive) Print("> ");
  }
  printer.reset();
  return 0;
}
