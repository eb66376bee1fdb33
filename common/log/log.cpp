// The process-wide logger on Boost.Log: records carry their level, time,
// message and the "prefix"/"file" fields as attributes; one sink formats them
// and writes each record to standard error with a single write.
#include "common/log/log.h"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <mutex>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include "common/base/errno_text.h"
#include "common/base/write_all.h"
#include "common/log/format.h"

namespace qirna::log {
namespace detail {
std::atomic<std::uint8_t> g_level{static_cast<std::uint8_t>(Level::Info)};
}  // namespace detail

namespace {

namespace bl = boost::log;

using Clock = std::chrono::system_clock;

// Formats outside any lock, then writes the line under the logger's one lock.
class LineBackend final : public bl::sinks::basic_sink_backend<bl::sinks::concurrent_feeding> {
 public:
  LineBackend() : terminal_(::isatty(STDERR_FILENO) == 1) {}

  void consume(const bl::record_view& rec) {
    const auto level = bl::extract_or_default<Level>("Severity", rec, Level::Info);
    const auto time = bl::extract_or_default<Clock::time_point>("TimeStamp", rec, Clock::now());
    const auto message = bl::extract_or_default<std::string>("Message", rec, std::string());
    std::map<std::string, std::string> fields;
    for (const char* key : {"prefix", "file"}) {
      if (auto v = bl::extract<std::string>(key, rec)) fields.emplace(key, *v);
    }
    const std::time_t secs = Clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&secs, &local);

    const std::string line = detail::FormatRecord(level, local, message, fields, terminal_.load());
    std::lock_guard lock(mu_);
    WriteLocked(line);
  }

  void SetOutput(int out_fd, int error_fd, bool terminal) {
    std::lock_guard lock(mu_);
    out_fd_ = out_fd;
    error_fd_ = error_fd;
    terminal_ = terminal;
  }

 private:
  // One write for the whole line; only a short write is continued, and a
  // descriptor someone else left non-blocking is waited for rather than the
  // record lost. On a failure the rest is lost and the error's text goes to
  // standard error.
  void WriteLocked(std::string_view line) {
    const int err = WriteAll(out_fd_, line, {.wait_when_full = true});
    if (err == 0) return;
    // As "write /dev/stderr: bad file descriptor" reads.
    ReportFailure(err == kWroteNothing ? std::string("unexpected EOF") : ErrnoText(err));
  }

  void ReportFailure(const std::string& reason) {
    const std::string failed = "Failed to write to log, write /dev/stderr: " + reason + "\n";
    [[maybe_unused]] auto r = ::write(error_fd_, failed.data(), failed.size());
  }

  std::mutex mu_;
  int out_fd_ = STDERR_FILENO;
  int error_fd_ = STDERR_FILENO;
  std::atomic<bool> terminal_;
};

// The one logger of the process, made at start-up before any module logs.
class Logger {
 public:
  Logger() : core_(bl::core::get()), backend_(boost::make_shared<LineBackend>()) {
    auto sink = boost::make_shared<bl::sinks::unlocked_sink<LineBackend>>(backend_);
    core_->add_sink(sink);
    detail::g_level.store(static_cast<std::uint8_t>(Level::Info));
  }

  void Push(Level level, Clock::time_point time, const std::string& message,
            const std::map<std::string, std::string>& fields) {
    bl::attribute_set attrs;
    for (const auto& [key, value] : fields) {
      attrs.insert(key, bl::attributes::constant<std::string>(value));
    }
    attrs.insert("Severity", bl::attributes::constant<Level>(level));
    attrs.insert("TimeStamp", bl::attributes::constant<Clock::time_point>(time));
    attrs.insert("Message", bl::attributes::constant<std::string>(message));
    if (bl::record rec = core_->open_record(attrs)) core_->push_record(std::move(rec));
  }

  LineBackend& backend() { return *backend_; }

 private:
  // Our own reference keeps the logging core alive past static destruction.
  bl::core_ptr core_;
  boost::shared_ptr<LineBackend> backend_;
};

// Never destroyed: threads that still log while the process exits (the
// polling thread, the event loop) must find the logger in place.
Logger& TheLogger() {
  static Logger* const logger = new Logger;
  return *logger;
}

// Module start-up: the terminal decision and the logger exist before main.
[[maybe_unused]] const bool g_started = (TheLogger(), true);

std::string BuildMessage(detail::Form form, const detail::Value* values, std::size_t count) {
  std::string msg;
  if (form == detail::Form::List) {
    msg += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) msg += ' ';
      values[i].append(msg, values[i].object);
    }
    msg += ']';
    return msg;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && !values[i - 1].text && !values[i].text) msg += ' ';
    values[i].append(msg, values[i].object);
  }
  return msg;
}

}  // namespace

void SetLogLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Level level = Level::Info;
  if (lower == "panic") {
    level = Level::Panic;
  } else if (lower == "fatal") {
    level = Level::Fatal;
  } else if (lower == "error") {
    level = Level::Error;
  } else if (lower == "warn" || lower == "warning") {
    level = Level::Warn;
  } else if (lower == "debug") {
    level = Level::Debug;
  }
  detail::g_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level GetLogLevel() {
  return static_cast<Level>(detail::g_level.load(std::memory_order_relaxed));
}

namespace detail {

void Write(Level level, Form form, const std::source_location& loc, const Value* values,
           std::size_t count) {
  std::string message = BuildMessage(form, values, count);
  std::map<std::string, std::string> fields;
  if (level == Level::Debug) {
    fields.emplace("prefix", "[" + FileInfo(loc) + "]");
  } else if (level == Level::Fatal || level == Level::Panic) {
    fields.emplace("file", FileInfo(loc));
    fields.emplace("prefix", FileName(loc));
  } else {
    fields.emplace("prefix", FileName(loc));
  }
  const auto now = Clock::now();
  TheLogger().Push(level, now, message, fields);
  if (level == Level::Panic) throw PanicRecord(level, std::move(message), std::move(fields), now);
}

void ExitFatal() {
  ::_exit(1);
}

void SetOutputForTesting(int out_fd, int error_fd, bool terminal) {
  TheLogger().backend().SetOutput(out_fd, error_fd, terminal);
}

}  // namespace detail
}  // namespace qirna::log
