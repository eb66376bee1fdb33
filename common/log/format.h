// The two line forms of a log record: the plain key=value form and the
// coloured form for a terminal. Kept apart from the logger so that tests can
// check every byte.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "common/log/log.h"

namespace qirna::log::detail {

// "Mar  9 14:05:07": English month, day right-aligned in two, no year.
std::string FormatTime(const std::tm& local);

// The value as the plain form writes it: bare when made only of ASCII
// letters, digits, "-" and "."; otherwise quoted with escapes.
std::string QuoteIfNeeded(std::string_view value);

// One whole line, line feed included. On a terminal the text is unquoted,
// with control characters and other non-printable ones escaped.
std::string FormatRecord(Level level, const std::tm& local, std::string_view message,
                         const std::map<std::string, std::string>& fields, bool terminal);

// The caller's file base name with and without the line ("vpntray.cpp:12",
// "vpntray"); "<???>" when unknown.
std::string FileInfo(const std::source_location& loc);
std::string FileName(const std::source_location& loc);

// Redirects the logger's output (and the "Failed to write to log" line) and
// overrides the terminal decision. For tests only.
void SetOutputForTesting(int out_fd, int error_fd, bool terminal);

}  // namespace qirna::log::detail
