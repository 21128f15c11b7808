#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zanthorix/budget.h"

namespace zx {
namespace {

std::string build_error(CompressionPolicyBuilder b) {
  auto r = std::move(b).build();
  if (r) return "";
  EXPECT_EQ(r.error().kind, ErrorKind::Config);
  return r.error().message;
}

TEST(PolicyBuilder, EmptyBuilderTakesDefaults) {
  auto p = CompressionPolicyBuilder().build();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->preset, Preset::Balanced);
  EXPECT_EQ(p->task_scope, TaskScope::All);
  EXPECT_EQ(p->encoding, Encoding::Json);
  EXPECT_EQ(p->retrieval_namespace, "default");
  EXPECT_EQ(p->retrieval_backend, "filesystem");
  EXPECT_EQ(p->lossy_ratio, 0.3);
  EXPECT_TRUE(p->protect_last_user_message);
  EXPECT_FALSE(p->lossy || p->allow_experimental || p->store_original || p->preview);
  EXPECT_FALSE(p->target_tokens || p->retrieval_store || p->retrieval_ttl_seconds || p->pruning);
  EXPECT_TRUE(p->disabled.empty() && p->enabled.empty() && p->preserve_paths.empty());
  EXPECT_EQ(p->effective_ttl_seconds(), 604800u);
}

TEST(PolicyBuilder, ExplicitValuesEqualToDefaultsAreKept) {
  auto p = std::move(CompressionPolicyBuilder().preset(Preset::Conservative).protect_last_user_message(false)).build();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->preset, Preset::Conservative);
  EXPECT_FALSE(p->protect_last_user_message);
}

TEST(PolicyValidate, LossyRatioBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double ratio;
    const char* error;
  };
  const Case cases[] = {
      {0.0, ""},
      {1.0, ""},
      {-0.1, "lossy_ratio must be between 0.0 and 1.0, got -0.1"},
      {1.0000001, "lossy_ratio must be between 0.0 and 1.0, got 1.0000001"},
      {1.5, "lossy_ratio must be between 0.0 and 1.0, got 1.5"},
      {2.0, "lossy_ratio must be between 0.0 and 1.0, got 2"},
      {1e21, "lossy_ratio must be between 0.0 and 1.0, got 1000000000000000000000"},
      {-1e-7, "lossy_ratio must be between 0.0 and 1.0, got -0.0000001"},
      {nan, "lossy_ratio must be between 0.0 and 1.0, got NaN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().lossy_ratio(c.ratio))), c.error) << c.ratio;
}

TEST(PolicyValidate, LossyNeedsDurableBackendAndLongEnoughTtl) {
  EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().lossy(true).retrieval_backend("memory"))),
            "lossy pruning requires a durable retrieval backend (\"filesystem\"); \"memory\" would make dropped "
            "items unrecoverable");
  EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().lossy(true).retrieval_backend("a\"b"))),
            "lossy pruning requires a durable retrieval backend (\"filesystem\"); \"a\\\"b\" would make dropped "
            "items unrecoverable");
  EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().lossy(true).retrieval_ttl_seconds(86399))),
            "lossy pruning requires retrieval_ttl_seconds >= 86400 (got 86399); a near-immediate expiry has no "
            "real recoverability");
  EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().lossy(true).retrieval_ttl_seconds(86400))), "");
  EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().lossy(true))), "");
  // Without lossy, backend and ttl are left to the store.
  EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().retrieval_backend("nope").retrieval_ttl_seconds(1))), "");
}

TEST(PolicyValidate, SecretRedactionCannotBeDisabled) {
  EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().disabled({"json_minify", "secret_redaction"}))),
            "secret_redaction cannot be disabled via CompressionPolicy.disabled");
  EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().disabled({"no_such_id"}).enabled({"x"}))), "");
}

PruningPolicy keep(double ratio) {
  PruningPolicy p;
  p.keep_ratio = ratio;
  return p;
}

TEST(PolicyValidate, PruningRecord) {
  EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().pruning({}))),
            "pruning requires target_tokens or keep_ratio");
  EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().pruning({}).target_tokens(10))), "");
  for (double bad : {0.0, -1.0, 1.5, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().pruning(keep(bad)))),
              "keep_ratio must be greater than 0 and at most 1");
  EXPECT_EQ(build_error(std::move(CompressionPolicyBuilder().pruning(keep(1.0)))), "");
}

TEST(PolicyValidate, RulesRunInOrder) {
  // pruning is checked before disabled, disabled before lossy_ratio, lossy_ratio before lossy.
  auto b = CompressionPolicyBuilder()
               .pruning({})
               .disabled({"secret_redaction"})
               .lossy_ratio(2.0)
               .lossy(true)
               .retrieval_backend("memory");
  EXPECT_EQ(build_error(std::move(b)), "pruning requires target_tokens or keep_ratio");
  auto c = CompressionPolicyBuilder().disabled({"secret_redaction"}).lossy_ratio(2.0);
  EXPECT_EQ(build_error(std::move(c)), "secret_redaction cannot be disabled via CompressionPolicy.disabled");
  auto d = CompressionPolicyBuilder().lossy_ratio(2.0).lossy(true).retrieval_backend("memory");
  EXPECT_EQ(build_error(std::move(d)), "lossy_ratio must be between 0.0 and 1.0, got 2");
}

}  // namespace
}  // namespace zx
