// The options of one call (CompressionPolicy, built and validated through
// CompressionPolicyBuilder), the pruning request record, and the token budget:
// protected segments and the budget outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/errors.h"
#include "zanthorix/input.h"

namespace zx {

namespace json {
class Value;
}
class TokenEstimator;
enum class BudgetStatus : std::uint8_t;
struct CompressionReport;

inline constexpr std::uint64_t kDefaultTtlSeconds = 604800;  // seven days
inline constexpr std::uint64_t kMinLossyTtlSeconds = 86400;

struct PruningPolicy {
  std::optional<double> keep_ratio;
  std::vector<std::string> preserve_paths;
  std::optional<std::string> retrieval_store;
  std::optional<std::string> retrieval_namespace;
};

struct CompressionPolicy {
  std::optional<std::uint64_t> target_tokens;
  Preset preset = Preset::Balanced;
  TaskScope task_scope = TaskScope::All;
  Encoding encoding = Encoding::Json;
  std::vector<std::string> disabled;
  std::vector<std::string> enabled;
  bool allow_experimental = false;
  bool protect_last_user_message = true;
  bool lossy = false;
  double lossy_ratio = 0.3;
  std::vector<std::string> preserve_paths;
  std::string retrieval_backend = "filesystem";
  std::optional<std::string> retrieval_store;
  std::string retrieval_namespace = "default";
  std::optional<std::uint64_t> retrieval_ttl_seconds;
  bool store_original = false;
  bool preview = false;
  std::optional<PruningPolicy> pruning;

  // The rules of a valid policy; the first failure, kind Config.
  Result<void> validate() const;

  std::uint64_t effective_ttl_seconds() const { return retrieval_ttl_seconds.value_or(kDefaultTtlSeconds); }
};

// Carries every field as unset or a value, so that an explicit value equal to
// a default is kept as given.
class CompressionPolicyBuilder {
 public:
  // clang-format off
  CompressionPolicyBuilder& target_tokens(std::uint64_t v) { target_tokens_ = v; return *this; }
  CompressionPolicyBuilder& preset(Preset v) { preset_ = v; return *this; }
  CompressionPolicyBuilder& task_scope(TaskScope v) { task_scope_ = v; return *this; }
  CompressionPolicyBuilder& encoding(Encoding v) { encoding_ = v; return *this; }
  CompressionPolicyBuilder& disabled(std::vector<std::string> v) { disabled_ = std::move(v); return *this; }
  CompressionPolicyBuilder& enabled(std::vector<std::string> v) { enabled_ = std::move(v); return *this; }
  CompressionPolicyBuilder& allow_experimental(bool v) { allow_experimental_ = v; return *this; }
  CompressionPolicyBuilder& protect_last_user_message(bool v) { protect_last_user_message_ = v; return *this; }
  CompressionPolicyBuilder& lossy(bool v) { lossy_ = v; return *this; }
  CompressionPolicyBuilder& lossy_ratio(double v) { lossy_ratio_ = v; return *this; }
  CompressionPolicyBuilder& preserve_paths(std::vector<std::string> v) { preserve_paths_ = std::move(v); return *this; }
  CompressionPolicyBuilder& retrieval_backend(std::string v) { retrieval_backend_ = std::move(v); return *this; }
  CompressionPolicyBuilder& retrieval_store(std::string v) { retrieval_store_ = std::move(v); return *this; }
  CompressionPolicyBuilder& retrieval_namespace(std::string v) { retrieval_namespace_ = std::move(v); return *this; }
  CompressionPolicyBuilder& retrieval_ttl_seconds(std::uint64_t v) { retrieval_ttl_seconds_ = v; return *this; }
  CompressionPolicyBuilder& store_original(bool v) { store_original_ = v; return *this; }
  CompressionPolicyBuilder& preview(bool v) { preview_ = v; return *this; }
  CompressionPolicyBuilder& pruning(PruningPolicy v) { pruning_ = std::move(v); return *this; }
  // clang-format on

  // Fills each unset field with its default, then validates.
  Result<CompressionPolicy> build() &&;

 private:
  std::optional<std::uint64_t> target_tokens_;
  std::optional<Preset> preset_;
  std::optional<TaskScope> task_scope_;
  std::optional<Encoding> encoding_;
  std::optional<std::vector<std::string>> disabled_;
  std::optional<std::vector<std::string>> enabled_;
  std::optional<bool> allow_experimental_;
  std::optional<bool> protect_last_user_message_;
  std::optional<bool> lossy_;
  std::optional<double> lossy_ratio_;
  std::optional<std::vector<std::string>> preserve_paths_;
  std::optional<std::string> retrieval_backend_;
  std::optional<std::string> retrieval_store_;
  std::optional<std::string> retrieval_namespace_;
  std::optional<std::uint64_t> retrieval_ttl_seconds_;
  std::optional<bool> store_original_;
  std::optional<bool> preview_;
  std::optional<PruningPolicy> pruning_;
};

// ---- Token budget -----------------------------------------------------------

// The byte strings every adopted output must still contain: system
// instructions and the last user turn of a chat request, header lines of a
// diff. Never fails: unparsable input yields no segments. `parsed`, when
// given, is the payload's parsed value (it is not parsed again).
std::vector<std::string> protected_segments(std::string_view redacted_payload, InputFormat format,
                                            const CompressionPolicy& policy, const json::Value* parsed = nullptr);

// The bytes of a chat message's "content": a string's value, or the compact
// JSON of any other value; nothing when absent or not an object.
std::optional<std::string> message_content_bytes(const json::Value& message);

// The token count of all segments concatenated in order.
std::uint64_t protected_floor(const std::vector<std::string>& segments, const TokenEstimator& estimator);

BudgetStatus budget_status(std::optional<std::uint64_t> target, std::uint64_t floor, std::uint64_t achieved);

// ---- Call rules -------------------------------------------------------------

// The rules every front end applies around one compression call. The core
// decides which one a call breaks; each front end words it in its own terms
// (a keyword argument, a command option).
enum class CallRule : std::uint8_t {
  Kept,
  RequireTargetWithoutTarget,  // refused before the payload is looked at
  InexactEstimatorWithTarget,  // a budget counted by an inexact estimator, not accepted by the caller
  BudgetUnmet,                 // a required target ended "best_effort" or "unreachable"
};

struct CallRequest {
  std::optional<std::uint64_t> target_tokens;
  bool require_target = false;
  // Whether the caller accepts a budget counted by an inexact estimator
  // (inspecting does; compressing does not).
  bool accepts_inexact_budget = false;
};

// The first rule the call breaks, in the order above. Before the compression
// (`report` null) only the request is checked; after it, its report too.
CallRule broken_call_rule(const CallRequest& request, const CompressionReport* report);

}  // namespace zx
