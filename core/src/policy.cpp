// CompressionPolicy validation and the builder that fills defaults.
#include <charconv>
#include <cmath>
#include <string>

#include "zanthorix/budget.h"
#include "zanthorix/text.h"

namespace zx {
namespace {

// Shortest round-trip decimal digits of d, written without an exponent:
// 1.5 -> "1.5", 2.0 -> "2", 1e21 -> "1000000000000000000000", NaN -> "NaN".
std::string plain_decimal(double d) {
  // NaN and the infinities have no digits to rearrange, so they are spelled out before to_chars is
  // used.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific format with no precision gives the shortest digits that read back to the same
  // double, and 64 bytes holds any such text.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);  // e.g. "-1.25e+02"
  std::string out;
  std::size_t pos = 0;
  // The sign is taken off first, so `digits` holds only the mantissa's digits.
  if (sci[pos] == '-') {
    out += '-';
    ++pos;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  // The decimal point is dropped from the mantissa: "1.25" gives "125".
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  // stoi accepts the exponent's own sign: "+02" gives 2, "-03" gives -3.
  int exponent = std::stoi(sci.substr(e + 1));
  // The value is 0.d1d2d3... * 10^(exponent + 1).
  int point = exponent + 1;
  // Zero prints as "0e+00", whose only digit is "0"; for -0.0 the sign already written gives "-0".
  if (digits == "0") return out + "0";
  // Example: 0.00125 prints as "1.25e-03", so the point is at -2 and the result is "0." followed
  // by two zeros and "125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Example: 1e21 has digits "1" and the point at 22, so 21 zeros follow the "1".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // Example: 1.5 prints as "1.5e+00", so the point is at 1 and the result is "1" + "." + "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Both ends are included, so 0.0 and 1.0 are accepted.
bool in_unit_interval(double r) { return r >= 0.0 && r <= 1.0; }  // false for NaN

}  // namespace

// The checks run in a fixed order, and only the first failure is reported.
Result<void> CompressionPolicy::validate() const {
  if (pruning) {
    // Pruning needs a size to prune to: either its own keep_ratio or the policy's target_tokens.
    if (!pruning->keep_ratio && !target_tokens)
      return fail(ZanthorixError::config("pruning requires target_tokens or keep_ratio"));
    // The test is written negated so that a NaN keep_ratio, for which both comparisons are false,
    // is also refused.
    if (pruning->keep_ratio && !(*pruning->keep_ratio > 0.0 && *pruning->keep_ratio <= 1.0))
      return fail(ZanthorixError::config("keep_ratio must be greater than 0 and at most 1"));
  }
  // One matching entry anywhere in `disabled` is enough to refuse the policy; duplicates change
  // nothing.
  for (const auto& id : disabled)
    if (id == "secret_redaction")
      return fail(ZanthorixError::config("secret_redaction cannot be disabled via CompressionPolicy.disabled"));
  // lossy_ratio is checked even when lossy is off, so a bad value never passes validation
  // unnoticed.
  if (!in_unit_interval(lossy_ratio))
    return fail(ZanthorixError::config("lossy_ratio must be between 0.0 and 1.0, got " + plain_decimal(lossy_ratio)));
  if (lossy) {
    // Only the exact backend name "filesystem" is accepted.
    if (retrieval_backend != "filesystem")
      return fail(ZanthorixError::config("lossy pruning requires a durable retrieval backend (\"filesystem\"); " +
                                         quoted(retrieval_backend) + " would make dropped items unrecoverable"));
    // The TTL checked is the effective one, compared against the minimum that lossy pruning needs.
    const std::uint64_t ttl = effective_ttl_seconds();
    if (ttl < kMinLossyTtlSeconds)
      return fail(ZanthorixError::config(
          "lossy pruning requires retrieval_ttl_seconds >= " + std::to_string(kMinLossyTtlSeconds) + " (got " +
          std::to_string(ttl) + "); a near-immediate expiry has no real recoverability"));
  }
  return {};
}

// build() is rvalue-qualified and moves lists and strings out of the builder, so it is called
// once, as std::move(builder).build().
Result<CompressionPolicy> CompressionPolicyBuilder::build() && {
  // Any builder field that was never set leaves the policy's own default in place.
  CompressionPolicy p;
  // These fields are copied without a test, so whatever the builder holds, set or unset, becomes
  // the policy's value.
  p.target_tokens = target_tokens_;
  if (preset_) p.preset = *preset_;
  if (task_scope_) p.task_scope = *task_scope_;
  if (encoding_) p.encoding = *encoding_;
  if (disabled_) p.disabled = std::move(*disabled_);
  if (enabled_) p.enabled = std::move(*enabled_);
  if (allow_experimental_) p.allow_experimental = *allow_experimental_;
  if (protect_last_user_message_) p.protect_last_user_message = *protect_last_user_message_;
  if (lossy_) p.lossy = *lossy_;
  if (lossy_ratio_) p.lossy_ratio = *lossy_ratio_;
  if (preserve_paths_) p.preserve_paths = std::move(*preserve_paths_);
  if (retrieval_backend_) p.retrieval_backend = std::move(*retrieval_backend_);
  p.retrieval_store = std::move(retrieval_store_);
  if (retrieval_namespace_) p.retrieval_namespace = std::move(*retrieval_namespace_);
  p.retrieval_ttl_seconds = retrieval_ttl_seconds_;
  if (store_original_) p.store_original = *store_original_;
  if (preview_) p.preview = *preview_;
  p.pruning = std::move(pruning_);
  // A policy that fails validation is never returned: the caller gets the error instead.
  if (auto ok = p.validate(); !ok) return fail(std::move(ok.error()));
  return p;
}

}  // namespace zx
