// The short human summary "zanthorix inspect" prints on a terminal: what a
// person looks for first (did it pay, which transforms did what, anything to
// worry about), without the JSON report's 26 keys.
#include <cstdio>
#include <string>

#include "cli.h"

namespace zx::cli {
namespace {

// Formats with one decimal and a trailing percent sign, so 12.345 becomes "12.3%".
std::string percent(double pct) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", pct);
  return buf;
}

// Pads with spaces up to `width`. Longer text is kept whole, not cut, so a long id or status
// pushes the later columns right.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string transform_line(const TransformReport& t) {
  // Transform ids take a 20-byte column and the status a 12-byte column.
  std::string line = "  " + padded(t.id, 20) + padded(name_of(t.status), 12);
  // A skipped transform with no recorded reason gets only the two padded columns.
  if (t.status == TransformStatus::Skipped && t.skipped_reason) {
    line += name_of(*t.skipped_reason);
  } else if (t.status == TransformStatus::Applied) {
    // Prints the reported saved_tokens as given; it is not recomputed from before minus after.
    line += std::to_string(t.tokens_before) + " -> " + std::to_string(t.tokens_after) + " (-" +
            std::to_string(t.saved_tokens) + ")";
  }
  return line + "\n";
}

}  // namespace

std::string human_summary(const CompressionReport& r) {
  std::string out = "format " + r.format + ", preset " + r.preset + ", task scope " + r.task_scope + ": " +
                    std::string(name_of(r.status)) + "\n";
  out += "tokens " + std::to_string(r.original_tokens) + " -> " + std::to_string(r.compressed_tokens) + ", saved " +
         std::to_string(r.saved_tokens) + " (" + percent(r.savings_pct) + ")";
  // Goes on the same tokens line, before its newline, so the estimate caveat sits next to the
  // counts.
  if (!r.estimator.is_exact) out += ", estimated (~bytes/4)";
  out += "\n";
  // Prints only when a budget exists and has a target.
  if (r.budget && r.budget->target_tokens) {
    out += "budget " + std::string(name_of(r.budget->status)) + ": target " + std::to_string(*r.budget->target_tokens) +
           ", protected floor " + std::to_string(r.budget->protected_floor) + "\n";
  }
  if (r.output_encoding == "toon") out += "output encoded as TOON\n";
  // Prints only when pruning was requested, whether or not it ended up applied.
  if (r.pruning && r.pruning->requested) {
    out += "pruning " + std::string(r.pruning->applied ? "applied" : "not applied") + ": " +
           std::to_string(r.pruning->retained_items) + " of " + std::to_string(r.pruning->candidate_items) +
           " items kept\n";
  }
  // Section headers appear only for non-empty lists, so a report with no transforms or warnings
  // gets no empty heading.
  if (!r.transforms.empty()) out += "transforms:\n";
  for (const TransformReport& t : r.transforms) out += transform_line(t);
  if (!r.warnings.empty()) out += "warnings:\n";
  for (const Warning& w : r.warnings) out += "  " + std::string(name_of(w.severity)) + ": " + w.message + "\n";
  return out;
}

}  // namespace zx::cli
