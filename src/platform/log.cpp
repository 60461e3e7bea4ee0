/*
 * Builds each line in full, prefix and newline included, before taking the mutex, so the lock
 * covers only the write and flush to stderr. Debug calls first consult an atomic flag that any
 * thread may switch.
 */
#include "platform/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace quendal::log {
namespace {

// Relaxed order is enough, because no other data is published through this flag.
std::atomic<bool> g_debug{false};
std::mutex g_write_mutex;  // keeps concurrent lines whole

void WriteLine(std::string_view line) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string out = FormatPrefix(static_cast<long long>(now));
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard<std::mutex> lock(g_write_mutex);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string FormatPrefix(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026/12.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Info(std::string_view line) { WriteLine(line); }

void Debug(std::string_view line) {
  if (g_debug.load(std::memory_order_relaxed)) WriteLine(line);
}

void SetDebug(bool on) { g_debug.store(on, std::memory_order_relaxed); }
bool DebugEnabled() { return g_debug.load(std::memory_order_relaxed); }

}  // namespace quendal::log
