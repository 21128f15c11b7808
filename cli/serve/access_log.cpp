#include "access_log.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace zx::serve {
namespace {

// The most the queue holds, in bytes of lines: a burst of a few thousand
// requests while stderr is slow, and a bound on memory while it is stuck.
constexpr std::size_t kQueueBytes = 256 * 1024;
// The most one write(2) carries: lines are gathered while the writer was busy.
constexpr std::size_t kBatchBytes = 64 * 1024;

class LineQueue {
 public:
  LineQueue() : writer_([this] { write_loop(); }) { writer_.detach(); }

  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (queued_bytes_ + line.size() > kQueueBytes) {
        ++dropped_;
        return;
      }
      queued_bytes_ += line.size();
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

  void flush(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    drained_.wait_for(lock, timeout, [this] { return lines_.empty() && !writing_; });
  }

 private:
  // Runs for the life of the process. It is detached: at exit it may be
  // stuck in a write to a stderr nobody reads, and must not hold the exit up.
  void write_loop() {
    std::string batch;
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return !lines_.empty(); });
      batch.clear();
      while (!lines_.empty() && (batch.empty() || batch.size() + lines_.front().size() <= kBatchBytes)) {
        batch += lines_.front();
        queued_bytes_ -= lines_.front().size();
        lines_.pop_front();
      }
      writing_ = true;
      lock.unlock();
      write_all(batch);
      lock.lock();
      writing_ = false;
      if (lines_.empty()) drained_.notify_all();
    }
  }

  static void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
      if (n <= 0) return;  // stderr gone: the proxy keeps serving
      done += static_cast<std::size_t>(n);
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::deque<std::string> lines_;  // guarded by mutex_
  std::size_t queued_bytes_ = 0;   // guarded by mutex_
  std::uint64_t dropped_ = 0;      // guarded by mutex_
  bool writing_ = false;           // guarded by mutex_
  std::thread writer_;
};

// How long the process, on its way out, waits for queued lines to be written.
constexpr auto kExitFlush = std::chrono::seconds(1);

// Made on first use and never destroyed: its detached thread may outlive
// every other object of the process.
LineQueue& queue() {
  static LineQueue* const instance = [] {
    auto* made = new LineQueue();
    std::atexit([] { queue().flush(kExitFlush); });
    return made;
  }();
  return *instance;
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // Room for any int in every field, so the compiler can prove nothing is cut.
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buffer;
}

// Method and path come from the client: anything that could break the line
// or the quoting is replaced.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x21 || u == 0x7f || c == '"') ? '_' : c;
  }
  return out;
}

}  // namespace

void write_access_log(const AccessRecord& r) {
  char numbers[200];
  std::snprintf(numbers, sizeof numbers, " %u route=%.*s in=%llu out=%llu tokens=%llu->%llu compaction=%.*s ms=%.3f\n",
                r.status, static_cast<int>(r.route.size()), r.route.data(), static_cast<unsigned long long>(r.bytes_in),
                static_cast<unsigned long long>(r.bytes_forwarded), static_cast<unsigned long long>(r.tokens_before),
                static_cast<unsigned long long>(r.tokens_after), static_cast<int>(r.compaction.size()),
                r.compaction.data(), r.seconds * 1000);
  queue().push(utc_now() + " " + r.client + " \"" + printable(r.method) + " " + printable(r.path) + "\"" + numbers);
}

void write_notice(std::string_view message) { queue().push("zanthorix serve: " + std::string(message) + "\n"); }

std::uint64_t dropped_log_lines() { return queue().dropped(); }

}  // namespace zx::serve
