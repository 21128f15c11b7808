#include "compaction.h"

#include <exception>

#include "content_coding.h"
#include "zanthorix/token_estimator.h"

namespace zx::serve {
namespace {

// A plain body this small is compacted on the thread that read it: its
// compaction takes well under a millisecond, less than handing it to a pool
// thread and back costs on a busy machine. An encoded one always goes to the
// pool, as a few kilobytes may decode to the whole body limit.
constexpr std::size_t kInlineBytes = 16 * 1024;

}  // namespace

CompactionOutcome compact_body(std::string body, std::string_view content_encoding, RequestApi api,
                               const ServeOptions& options, Metrics& metrics) {
  CompactionOutcome outcome;
  const ContentCoding coding = coding_of(content_encoding);
  std::optional<std::string> decoded;
  if (coding != ContentCoding::Identity) {
    // A body that is not what its label says, or that decodes past the body
    // limit, is none of the proxy's business: it goes as it came.
    decoded = decode_body(coding, body, options.max_body_bytes);
    if (!decoded) {
      metrics.count_compaction_encoded();
      outcome.body = std::move(body);
      outcome.status = "encoded";
      return outcome;
    }
  }
  const std::string& text = decoded ? *decoded : body;
  RequestOptions request_options;
  request_options.api = api;
  request_options.profile = options.profile;
  request_options.preset = options.preset;
  request_options.min_tokens = options.min_tokens;
  try {
    Result<RequestResult> compaction = compress_request(text, request_options);
    std::optional<std::string> encoded;
    if (compaction && decoded && compaction->body != *decoded) encoded = encode_body(coding, compaction->body);
    if (compaction && (!decoded || compaction->body == *decoded || encoded)) {
      outcome.status = "ok";
      outcome.tokens_before = compaction->tokens_before;
      outcome.tokens_after = compaction->tokens_after;
      if (!decoded) outcome.body = std::move(compaction->body);
      else if (encoded) outcome.body = std::move(*encoded);
      else outcome.body = std::move(body);  // nothing changed: the bytes as they came
      return outcome;
    }
  } catch (const std::exception&) {
    // Counted below like any other failure; the body stays as it came.
  }
  metrics.count_compaction_failure();
  outcome.status = "failed";
  outcome.tokens_before = outcome.tokens_after = shared_estimator().count_bytes(text);
  outcome.body = std::move(body);
  return outcome;
}

CompactionPool::CompactionPool(const ServeOptions& options, Metrics& metrics) : options_(options), metrics_(metrics) {
  const unsigned count =
      options.compaction_threads > 0 ? options.compaction_threads : std::max(1u, std::thread::hardware_concurrency());
  idle_threads_ = count;
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

CompactionPool::~CompactionPool() { stop(); }

void CompactionPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  std::deque<std::pair<std::size_t, Job>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
}

void CompactionPool::publish_load() { metrics_.set_compaction_load(threads_.size() - idle_threads_, waiting_bytes_); }

bool CompactionPool::reserve(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  const bool thread_free = waiting_jobs_ < idle_threads_;
  if (!thread_free && waiting_bytes_ >= options_.compaction_queue_bytes) return false;
  waiting_bytes_ += bytes;
  ++waiting_jobs_;
  publish_load();
  return true;
}

void CompactionPool::enqueue(std::size_t bytes, Job job) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(bytes, std::move(job));
  }
  ready_.notify_one();
}

void CompactionPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto [bytes, job] = std::move(queue_.front());
    queue_.pop_front();
    waiting_bytes_ -= bytes;
    --waiting_jobs_;
    --idle_threads_;
    publish_load();
    lock.unlock();
    job();
    job = nullptr;  // the job's state goes before the lock is taken again
    lock.lock();
    ++idle_threads_;
    publish_load();
  }
}

asio::awaitable<CompactionOutcome> CompactionPool::compact(std::string body, std::string content_encoding,
                                                           RequestApi api) {
  if (body.size() <= kInlineBytes && coding_of(content_encoding) == ContentCoding::Identity)
    co_return compact_body(std::move(body), content_encoding, api, options_, metrics_);
  const std::size_t bytes = body.size();
  if (!reserve(bytes)) {
    metrics_.count_compaction_busy();
    CompactionOutcome outcome;
    outcome.body = std::move(body);
    outcome.status = "busy";
    co_return outcome;
  }
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [&](auto handler) {
    enqueue(bytes, [this, executor, api, handler = std::move(handler), body = std::move(body),
                    content_encoding = std::move(content_encoding)]() mutable {
      CompactionOutcome outcome = compact_body(std::move(body), content_encoding, api, options_, metrics_);
      asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(CompactionOutcome)>(initiate,
                                                                                                   asio::use_awaitable);
}

}  // namespace zx::serve
