/*
 * Tests mode_table and pipeline_for. mode_table is a fixed list of seven rows, each giving a
 * transform id, a version, a compression cap per preset and an experimental flag. pipeline_for
 * picks rows from that table in table order for a preset, task scope, enabled and disabled id
 * lists, experimental flag and input format. The cases pin down which rows each format gets, which
 * rows need an enabled id, a scope or the flag, and that disabled wins over all of these.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zanthorix/modes.h"

namespace zx {
namespace {

using F = InputFormat;
using P = Preset;
using S = TaskScope;

// Turns selected rows into their names, so failures print readable lists.
std::vector<std::string> ids(const std::vector<const ModeEntry*>& rows) {
  std::vector<std::string> out;
  for (const ModeEntry* row : rows) out.emplace_back(name_of(row->id));
  return out;
}

struct Case {
  const char* what;
  P preset;
  S scope;
  std::vector<std::string> enabled, disabled;
  bool experimental;
  F format;
  std::vector<std::string> expected;
};

// From the cases: Auto gets no rows, and chat formats get only json_minify. schema_compaction
// needs to be enabled and applies to AnthropicJson but not generic Json. log_compaction needs to
// be enabled and a scope such as General or ChangeSummary, not All. diff_compaction needs the
// experimental flag and a specific scope, and enabling it without the flag is not enough. Enabled
// and disabled ids match only exactly.
TEST(PipelineFor, SelectsRowsInTableOrder) {
  // clang-format off
  const std::vector<Case> cases = {
      {"auto gets no row", P::Aggressive, S::All, {"json_minify", "log_compaction"}, {}, true, F::Auto, {}},
      {"json balanced", P::Balanced, S::All, {}, {}, false, F::Json,
       {"json_minify", "json_field_fold", "json_value_dict"}},
      {"json conservative", P::Conservative, S::All, {}, {}, false, F::Json, {"json_minify"}},
      {"chat formats never fold", P::Aggressive, S::All, {}, {}, false, F::OpenaiJson, {"json_minify"}},
      {"schema compaction only when enabled", P::Balanced, S::All, {"schema_compaction"}, {}, false,
       F::AnthropicJson, {"json_minify", "schema_compaction"}},
      {"schema compaction never for generic json", P::Balanced, S::All, {"schema_compaction"}, {}, false, F::Json,
       {"json_minify", "json_field_fold", "json_value_dict"}},
      {"diff with code_review and the flag", P::Balanced, S::CodeReview, {}, {}, true, F::GitDiff,
       {"diff_compaction"}},
      {"diff scope all is no wildcard", P::Balanced, S::All, {}, {}, true, F::GitDiff, {}},
      {"experimental row ignores enabled", P::Aggressive, S::CodeReview, {"diff_compaction"}, {}, false,
       F::GitDiff, {}},
      {"log compaction enabled with scope general", P::Balanced, S::General, {"log_compaction"}, {}, false,
       F::PlainText, {"log_field_fold", "log_compaction"}},
      {"log compaction needs its scope", P::Balanced, S::All, {"log_compaction"}, {}, false, F::PlainText,
       {"log_field_fold"}},
      {"every text row at once", P::Aggressive, S::ChangeSummary, {"log_compaction"}, {}, true,
       F::CommandOutput, {"log_field_fold", "log_compaction", "diff_compaction"}},
      {"disabled beats default and enabled", P::Aggressive, S::All, {"json_minify"}, {"json_minify"}, false,
       F::Json, {"json_field_fold", "json_value_dict"}},
      {"disabled beats the experimental flag", P::Balanced, S::CodeReview, {}, {"diff_compaction"}, true,
       F::GitDiff, {}},
      {"ids compare byte for byte", P::Conservative, S::General, {"LOG_COMPACTION", "log-compaction", "nope"},
       {"JSON_MINIFY"}, false, F::PlainText, {}},
      {"plain text that is json gets no json row", P::Aggressive, S::All, {"json_minify"}, {}, false,
       F::PlainText, {"log_field_fold"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(ids(pipeline_for(c.preset, c.scope, c.enabled, c.disabled, c.experimental, c.format)), c.expected)
        << c.what;
  }
}

// Disabling json_minify removes it for every preset and JSON format, even when it is also enabled
// and experimental rows are allowed.
TEST(PipelineFor, DisabledRemovesARowUnderEveryPreset) {
  for (P p : {P::Conservative, P::Balanced, P::Aggressive}) {
    for (F f : {F::OpenaiJson, F::AnthropicJson, F::Json}) {
      for (const ModeEntry* row : pipeline_for(p, S::All, {"json_minify"}, {"json_minify"}, true, f))
        EXPECT_NE(row->id, TransformId::JsonMinify);
    }
  }
}

TEST(ModeTable, RowsCapsAndVersions) {
  // Rows are checked by index below, so the order list doubles as a map: 3 is schema_compaction, 5
  // log_compaction, 6 diff_compaction.
  const auto table = mode_table();
  ASSERT_EQ(table.size(), 7u);
  const char* order[] = {"json_minify",    "json_field_fold", "json_value_dict", "schema_compaction",
                         "log_field_fold", "log_compaction",  "diff_compaction"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(name_of(table[i].id), order[i]);
    EXPECT_EQ(table[i].version, "1.0.0");
  }
  // Under Conservative only json_minify and schema_compaction may save anything.
  for (const ModeEntry& row : table) {
    const bool may_save = row.id == TransformId::JsonMinify || row.id == TransformId::SchemaCompaction;
    // Every other row must have a cap of exactly zero under Conservative.
    EXPECT_EQ(row.cap(P::Conservative) > 0.0, may_save) << name_of(row.id);
  }
  // The caps rise from Conservative to Aggressive. Exact floating comparison works because the
  // same literals are compared.
  EXPECT_EQ(table[3].cap(P::Conservative), 0.15);
  EXPECT_EQ(table[3].cap(P::Balanced), 0.3);
  EXPECT_EQ(table[3].cap(P::Aggressive), 0.5);
  EXPECT_EQ(table[5].cap(P::Balanced), 0.65);
  EXPECT_EQ(table[5].cap(P::Aggressive), 0.75);
  EXPECT_EQ(table[6].cap(P::Balanced), 0.6);
  EXPECT_EQ(table[6].cap(P::Aggressive), 0.7);
  EXPECT_TRUE(table[6].experimental);
}

}  // namespace
}  // namespace zx
