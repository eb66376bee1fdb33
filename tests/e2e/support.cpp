// What the end-to-end cases share; see support.h.
#include "tests/e2e/support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>

#include "common/base/write_all.h"

// The environment of this process, which Run hands to the spawned program whole and which Child's
// constructor filters into the child's.
extern char** environ;

namespace qirna::e2e {

using namespace std::chrono_literals;

// The condition is asked once more after the deadline, so a change that came during the last 20 ms
// sleep still counts. With a 50 ms timeout it is asked at about 0, 20, 40 and 60 ms.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(20ms);
  }
}

// A file that cannot be opened leaves the stream empty, and copying its buffer then adds nothing,
// so the result is "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mode given to open applies only to a new file and is narrowed by the umask; the fchmod after
// the write sets exactly `mode` on a new or an existing file.
void WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  WriteAll(fd, bytes);
  ::fchmod(fd, mode);
  ::close(fd);
}

bool Isolated() {
  // mountinfo: "id parent major:minor root mount-point options ... - type source ..."
  // The last mount on a point is the one in effect.
  std::map<std::string, std::string> sources;
  // Each line is split into its first five fields. The optional fields between them and " - " vary
  // in number, so the type and source are read after that separator.
  std::istringstream lines(ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount_point;
    fields >> id >> parent >> dev >> root >> mount_point;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    tail >> type >> source;
    // A later line for the same mount point overwrites an earlier one, so the last mount on it is
    // kept.
    sources[mount_point] = type + " " + source;
  }
  // A mount point with no line reads as an empty string here, so either file system missing gives
  // false.
  return sources["/run"] == "tmpfs qirna-e2e-run" &&
         sources["/var/lib/qirna-vpn"] == "tmpfs qirna-e2e-registry";
}

namespace {

// The pointers point into `strings`, so that vector must outlive the result and must not change
// size. The trailing null ends the list, as exec and spawn require.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Standard output and error both go to one pipe and standard input reads /dev/null. The output is
// read to its end before the exit status is collected.
Output Run(const std::vector<std::string>& argv) {
  Output result;
  int pipefd[2];
  // When no pipe can be made, the result is status -1 and empty text.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = argv;
  auto ptrs = Pointers(args);
  pid_t pid = -1;
  // posix_spawnp looks up argv[0] on PATH. The dup2 actions give the child fds 1 and 2, while the
  // close-on-exec pipe ends themselves close at exec.
  const int spawned = ::posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (spawned == 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.text.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal keeps status -1.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  } else {
    // posix_spawnp returns its error code instead of setting errno, so that code is what is
    // described.
    result.text = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
  }
  ::close(pipefd[0]);
  return result;
}

// Arguments, environment and paths are all built before fork because only the child branch runs
// between fork and exec.
Child::Child(const Spec& spec) {
  // Everything the child needs is prepared here: between fork and exec in a
  // process with threads only async-signal-safe calls are allowed.
  std::vector<std::string> args = spec.argv;
  auto argv = Pointers(args);
  std::vector<std::string> env;
  // An inherited entry is dropped when spec.env sets the same name or spec.unset lists it. For
  // example, HOME=/root leaves and spec.env's HOME takes its place.
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(spec.env.begin(), spec.env.end(), [&](const auto& kv) {
      return entry.starts_with(kv.first + "=");
    });
    const bool unset = std::any_of(spec.unset.begin(), spec.unset.end(),
                                   [&](const auto& name) { return entry.starts_with(name + "="); });
    if (!replaced && !unset) env.emplace_back(entry);
  }
  for (const auto& [key, value] : spec.env) env.push_back(key + "=" + value);
  auto envp = Pointers(env);
  gid_t gid = 0;
  // The user's group is looked up before fork because getpwuid may not be called in the child.
  if (spec.uid) {
    const passwd* pw = ::getpwuid(*spec.uid);
    if (!pw) throw std::runtime_error("no user " + std::to_string(*spec.uid));
    gid = pw->pw_gid;
  }
  // An empty path sends that stream to /dev/null.
  const std::string out_path = spec.stdout_path.empty() ? "/dev/null" : spec.stdout_path;
  const std::string err_path = spec.stderr_path.empty() ? "/dev/null" : spec.stderr_path;

  // ended_ equals started_ until reap sees the end.
  started_ = ended_ = Clock::now();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // When both paths are the same, the file is opened once, so output and error share one open
    // file.
    const int err =
        err_path == out_path ? out : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Exit 126 marks a failure to set up the streams or the user, and 127 a failed execve. argv[0]
    // must be a path, since execve does no PATH search.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Signals blocked by a test thread must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The supplementary groups and the group are dropped before setuid, because after setuid the
    // process may no longer change them.
    if (spec.uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*spec.uid) != 0)
        ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

// Only a child not yet reaped is killed. The blocking reap then waits out the SIGKILL so that no
// zombie is left.
Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

// Once a status is held, waitpid is never called again for this pid, which may by then belong to
// another process.
bool Child::reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child runs, which counts as not reaped.
  if (got != pid_) return false;
  status_ = status;
  ended_ = Clock::now();
  return true;
}

// Asking also records the status and end time when the child has just ended.
bool Child::Running() {
  return !reap(false);
}

// status_ is returned whatever Eventually answered, so it is empty only while the child still
// runs.
std::optional<int> Child::WaitForExit(std::chrono::milliseconds timeout) {
  Eventually([&] { return reap(false); }, timeout);
  return status_;
}

// A reaped child gets no signal, since its pid may have been reused.
void Child::Signal(int signal) {
  if (!status_) ::kill(pid_, signal);
}

std::string DescribeStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  // sigdescr_np gives the signal's description, such as "Killed" for SIGKILL.
  if (WIFSIGNALED(wait_status))
    return std::string("signal: ") + ::sigdescr_np(WTERMSIG(wait_status));
  // Anything else, such as a stopped child, is shown as the raw number.
  return "wait status " + std::to_string(wait_status);
}

// ---- log records ----

namespace {

// Code points below 0x10000 take one to three bytes. For example, 0xE9 gives 0xC0|3 = C3 and then
// 0x80|0x29 = A9.
void AppendUTF8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A quoted value from `pos` (at the opening quote); leaves `pos` after the
// closing one.
std::string Unquote(std::string_view line, std::size_t& pos) {
  std::string out;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      break;
    }
    // A character that is not a backslash, or a backslash that ends the line, is kept as it is.
    if (c != '\\' || pos + 1 >= line.size()) {
      out += c;
      continue;
    }
    c = line[++pos];
    auto hex = [&](std::size_t digits) {
      unsigned value = 0;
      // When fewer than `digits` characters follow, no digits are read and the escape gives 0.
      if (pos + digits >= line.size()) return value;
      for (std::size_t i = 0; i < digits; ++i) {
        const char h = line[++pos];
        // OR-ing 0x20 lowercases a letter, so "\x4A" and "\x4a" both give 0x4A.
        value = value * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      return value;
    };
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x':
        out += static_cast<char>(hex(2));
        break;
      case 'u':
        AppendUTF8(out, hex(4));
        break;
      default:
        out += c;
        break;
    }
  }
  // A value whose closing quote is missing takes the rest of the line.
  return out;
}

}  // namespace

std::vector<Record> ParseRecords(std::string_view text) {
  std::vector<Record> records;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line with no newline is still parsed.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Only lines that begin with "time=" are records. Output from the libraries and crash text are
    // passed over.
    if (!line.starts_with("time=")) continue;
    Record record;
    std::size_t pos = 0;
    while (pos < line.size()) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      const auto eq = line.find('=', pos);
      // Text with no '=' ends the line's parsing.
      if (eq == std::string_view::npos) break;
      const std::string_view key = line.substr(pos, eq - pos);
      pos = eq + 1;
      std::string value;
      if (pos < line.size() && line[pos] == '"') {
        value = Unquote(line, pos);
      } else {
        // An unquoted value runs to the next space or to the end of the line.
        const auto space = std::min(line.find(' ', pos), line.size());
        value = line.substr(pos, space - pos);
        pos = space;
      }
      // Other keys are dropped, and a repeated key keeps its last value. For example, `level=error
      // msg="a b"` gives level "error" and msg "a b".
      if (key == "level") record.level = value;
      if (key == "msg") record.msg = value;
      if (key == "file") record.file = value;
    }
    records.push_back(std::move(record));
  }
  return records;
}

// ---- the development helper ----

Helper::Helper(const std::string& program, const std::string& dir, std::vector<std::string> args,
               std::optional<uid_t> uid)
    : log_(dir + "/helper.log"), requests_(dir + "/requests.jsonl") {
  // The helper keeps its own job registry under `dir`.
  const std::string registry = dir + "/helper-registry";
  ::mkdir(dir.c_str(), 0755);
  // The helper makes its request record itself, and refuses one that
  // exists; one run as another user makes it in a directory of its own.
  if (uid) ::chown(dir.c_str(), *uid, static_cast<gid_t>(-1));
  Child::Spec spec;
  spec.argv = {program, "--record", requests_, "--launchd-registry", registry};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // The helper's output and error share one log, which WaitServing and Log read.
  spec.stdout_path = spec.stderr_path = log_;
  spec.uid = uid;
  child_ = std::make_unique<Child>(spec);
}

// The wait ends early when the helper exits. The final Running() then makes an ended helper false
// even if it had logged "serving ".
bool Helper::WaitServing(std::chrono::milliseconds timeout) {
  return Eventually(
             [&] { return Log().find("serving ") != std::string::npos || !child_->Running(); },
             timeout) &&
         child_->Running();
}

std::vector<nlohmann::json> Helper::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(ReadFile(requests_));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // Parsing without exceptions turns a bad or half-written line into a discarded value, which is
    // skipped.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
  return out;
}

std::vector<std::string> Helper::Calls() const {
  std::vector<std::string> out;
  for (const auto& r : Requests()) {
    // A request without a method counts as "" and is kept.
    const std::string method = r.value("method", "");
    if (method != "VPNServiceProxy.Poll") out.push_back(method);
  }
  return out;
}

nlohmann::json Helper::Request(std::string_view method) const {
  for (const auto& r : Requests())
    if (r.value("method", "") == method) return r;
  // A default nlohmann::json is null, as is `last` below when nothing matches.
  return nullptr;
}

nlohmann::json Helper::LastRequest(std::string_view method) const {
  nlohmann::json last;
  for (auto& r : Requests())
    if (r.value("method", "") == method) last = std::move(r);
  return last;
}

void Helper::CloseConnections() {
  // SIGUSR1 is sent only while the helper has not been reaped.
  child_->Signal(SIGUSR1);
}

// ---- the client ----

Client::Client(const std::string& program, const std::string& home, const std::string& logs,
               std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> unset)
    : stdout_(logs + ".out"), stderr_(logs + ".err") {
  Child::Spec spec;
  spec.argv = {program};
  // HOME and XDG_CONFIG_HOME come first, so the client's configuration directory is home/.config.
  spec.env = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}};
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  spec.unset = std::move(unset);
  spec.stdout_path = stdout_;
  spec.stderr_path = stderr_;
  child_ = std::make_unique<Child>(spec);
}

// Each call reads and parses the whole error file again, so it shows what the client has written
// so far.
std::vector<std::string> Client::Messages() const {
  std::vector<std::string> out;
  for (auto& r : Records()) out.push_back(std::move(r.msg));
  return out;
}

bool Client::HasMessage(std::string_view msg) const {
  return Find(msg).has_value();
}

std::optional<Record> Client::Find(std::string_view msg) const {
  for (auto& r : Records())
    if (r.msg == msg) return std::move(r);
  return std::nullopt;
}

// The error file is read again at each 20 ms look.
bool Client::WaitForMessage(std::string_view msg, std::chrono::milliseconds timeout) {
  return Eventually([&] { return HasMessage(msg); }, timeout);
}

// ---- a person at the display ----

namespace person {

std::vector<std::string> VisibleWindows(pid_t pid) {
  // xdotool finds windows by their _NET_WM_PID, which Qt sets.
  const Output found = Run(
      {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", ""});
  std::vector<std::string> ids;
  // A nonzero status, which includes finding no window, gives an empty list. Only lines of digits
  // are taken as window ids.
  if (found.status != 0) return ids;
  std::istringstream lines(found.text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) ids.push_back(line);
  return ids;
}

std::string FocusNextWindow(pid_t pid, const std::string& previous,
                            std::chrono::milliseconds timeout) {
  std::string next;
  Eventually(
      [&] {
        const auto windows = VisibleWindows(pid);
        // While `previous` is still shown, nothing is chosen. When `previous` is empty, the first
        // visible window is taken.
        if (std::find(windows.begin(), windows.end(), previous) != windows.end()) return false;
        if (windows.empty()) return false;
        next = windows.front();
        return true;
      },
      timeout);
  // Focus is given only when a window was found.
  if (!next.empty()) Focus(next);
  return next;
}

std::string WindowName(const std::string& window) {
  std::string name = Run({"xdotool", "getwindowname", window}).text;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void Focus(const std::string& window) {
  // --sync waits for the focus to change, and timeout bounds that wait at 10 s.
  Run({"timeout", "10", "xdotool", "windowfocus", "--sync", window});
}

void Type(const std::string& text) {
  // Keys are sent 15 ms apart.
  Run({"xdotool", "type", "--delay", "15", text});
}

void Key(const std::string& key) {
  Run({"xdotool", "key", key});
}

}  // namespace person

// ---- profile files ----

namespace {

std::string Base64(const std::string& bytes) {
  // Every 3 input bytes become 4 output characters with padding, plus a terminating NUL. For 5
  // bytes the buffer is 9 and the result 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // Resizing to the returned length drops that NUL.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void OpenSSL(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  for (auto& a : args)
    if (a.starts_with("@")) a = dir + "/" + a.substr(1);
  const Output out = Run(args);
  // A failed command throws with its combined output.
  if (out.status != 0) throw std::runtime_error("openssl failed: " + out.text);
}

}  // namespace

std::string MakeProfile(const std::string& dir, const std::string& name, const ProfileSpec& spec) {
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The order matters, because each step reads files the one before wrote: the CA, the client key
  // and request, the signed certificate, the PKCS#12 archive, then the CA in DER form. Each call
  // overwrites these files in `dir` with a fresh CA.
  OpenSSL(dir, with({"req", "-x509", "-days", "2", "-subj", "/CN=Qirna E2E Root CA", "-keyout",
                     "@ca.key", "-out", "@ca.pem"},
                    ec));
  OpenSSL(dir,
          with({"req", "-subj", "/CN=" + spec.cn, "-keyout", "@client.key", "-out", "@client.csr"},
               ec));
  OpenSSL(dir, {"x509", "-req", "-days", "2", "-in", "@client.csr", "-CA", "@ca.pem", "-CAkey",
                "@ca.key", "-CAcreateserial", "-out", "@client.pem"});
  OpenSSL(dir, {"pkcs12", "-export", "-inkey", "@client.key", "-in", "@client.pem", "-name",
                spec.cn, "-passout", "pass:" + spec.identity_password, "-out", "@client.p12"});
  OpenSSL(dir, {"x509", "-in", "@ca.pem", "-outform", "DER", "-out", "@ca.der"});

  // ordered_json keeps the keys in this order in the written file.
  nlohmann::ordered_json profile = {
      {"ca", Base64(ReadFile(dir + "/ca.der"))},
      {"pkcs12", Base64(ReadFile(dir + "/client.p12"))},
      {"pkcs12_password", ""},
      {"username", ""},
      {"password", ""},
      {"token", ""},
      {"server", ""},
      {"server_list_url", ""},
      {"server_ping_count", 0},
  };
  // Each field in spec.fields replaces the default of the same key, or adds a new one.
  for (const auto& [key, value] : spec.fields.items()) profile[key] = value;
  const std::string path = dir + "/" + name;
  // The profile is written with two-space indentation and a final newline.
  WriteFile(path, profile.dump(2) + "\n");
  return path;
}

}  // namespace qirna::e2e
