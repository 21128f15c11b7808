// The mode table: the static list of transforms the driver may run, with the
// formats and task scopes each applies to, the presets that switch it on, and
// a per-preset cap on how much it may save. `pipeline_for` filters it for one
// call. Secret redaction and lossy pruning are not rows: the driver runs them
// itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/input.h"

namespace zx {

enum class TransformId : std::uint8_t {
  JsonMinify,
  JsonFieldFold,
  JsonValueDict,
  SchemaCompaction,
  LogFieldFold,
  LogCompaction,
  DiffCompaction
};

// "json_minify", "json_field_fold", ... as used in reports and in the
// policy's enabled/disabled lists.
std::string_view name_of(TransformId id);

inline constexpr std::string_view kTransformVersion = "1.0.0";

struct ModeEntry {
  std::string_view version;
  std::span<const TaskScope> scopes;  // a list holding All applies to every scope
  std::span<const InputFormat> formats;
  std::array<double, kPresetCount> caps;  // largest savings ratio allowed, by preset
  TransformId id;
  std::array<bool, kPresetCount> default_on;
  bool experimental;

  double cap(Preset p) const { return caps[static_cast<int>(p)]; }
  bool on_by_default(Preset p) const { return default_on[static_cast<int>(p)]; }
};

// All rows, in their fixed order.
std::span<const ModeEntry> mode_table();

// The rows that are switched on, not switched off, and match the scope and the
// format, in table order. Ids in `enabled`/`disabled` compare byte for byte;
// an experimental row is switched on only by `allow_experimental`.
std::vector<const ModeEntry*> pipeline_for(Preset preset, TaskScope scope, const std::vector<std::string>& enabled,
                                           const std::vector<std::string>& disabled, bool allow_experimental,
                                           InputFormat format);

}  // namespace zx
