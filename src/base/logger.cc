/*
 * Stamps a message with the local time and hands it as one finished line to a single writer, which
 * sends it to standard error or, while a capture exists, appends it to a shared list. LogLine and
 * FatalLine both take this path; the fatal one then flushes the C streams and ends the process.
 * One mutex guards the capture state and is held through the write too, so lines from several
 * threads do not interleave.
 */
#include "base/logger.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace korvel {
namespace {

std::mutex g_mu;
bool g_capturing = false;
std::vector<std::string>* g_captured = nullptr;

// The literal only supplies its length: 20 characters with the trailing space, the terminator
// taken off.
constexpr size_t kPrefixLength = sizeof("2006/01/02 15:04:05 ") - 1;

void writeLine(const std::string& line) {
  std::lock_guard lock(g_mu);
  if (g_capturing) {
    g_captured->push_back(line);
    return;
  }
  size_t off = 0;
  // write may take only part of the line, so the loop resumes at the offset. An interrupted call
  // is retried; any other failure drops the rest of the line.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string lineNow(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local;
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return FormatLogLine(message, local);
}

}  // namespace

std::string FormatLogLine(std::string_view message, const struct tm& t) {
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024/03.
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.tm_year + 1900,
                                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void LogLine(std::string_view message) { writeLine(lineNow(message)); }

void FatalLine(std::string_view message) {
  writeLine(lineNow(message));
  // End at once, like the exit of a Go program: running static destructors while
  // other tasks still use the objects could crash and change the exit status.
  std::fflush(nullptr);
  std::_Exit(1);
}

LogCapture::LogCapture() {
  std::lock_guard lock(g_mu);
  g_capturing = true;
  g_captured = new std::vector<std::string>;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_mu);
  g_capturing = false;
  delete g_captured;
  g_captured = nullptr;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(g_mu);
  return *g_captured;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    std::string m = line.substr(kPrefixLength);
    // One line end at most is removed, so "done" and "done\n" both come back as "done".
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace korvel
