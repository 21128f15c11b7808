// Cutting a tool result to a ceiling. Both cuts search for the largest share
// of the ceiling their choice of kept pieces may spend such that the rendered
// result, counted exactly, still fits: notes and escaping cost tokens the
// share cannot know in advance.
#include "zanthorix/transforms/result_cut.h"

#include <algorithm>
#include <array>
#include <map>

#include "transforms/notes.h"
#include "zanthorix/json.h"
#include "zanthorix/transforms/json_prune.h"

namespace zx::result_cut {
namespace {

constexpr int kSearchRounds = 12;
constexpr double kHeadShare = 0.4;
constexpr double kTailShare = 0.3;  // the rest goes to the signal lines

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower_ascii);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "exit code 2", "exit status: 1", "exited with code 137", "exit=3": a number
// after the phrase, other than zero.
bool has_nonzero_exit(std::string_view line) {
  static constexpr std::array<std::string_view, 5> kPhrases = {"exit code", "exit status", "exited with code",
                                                               "exit=", "returned non-zero"};
  for (std::string_view phrase : kPhrases) {
    std::size_t at = line.find(phrase);
    if (at == std::string_view::npos) continue;
    if (phrase == "returned non-zero") return true;
    at += phrase.size();
    while (at < line.size() && (line[at] == ' ' || line[at] == ':')) ++at;
    if (at < line.size() && is_digit(line[at])) {
      std::size_t end = at;
      while (end < line.size() && is_digit(line[end])) ++end;
      if (line.substr(at, end - at).find_first_not_of('0') != std::string_view::npos) return true;
    }
  }
  return false;
}

std::string note_text(const Plan& plan, std::size_t index, std::string_view id) {
  const RecallPart& part = plan.parts[index];
  std::string out(notes::kOpen);
  const std::uint64_t count = plan.part_units[index];
  if (part.kind == RecallKind::Elements) {
    out += "elements " + std::to_string(part.first_index) + "-" + std::to_string(part.first_index + count - 1);
    out += " of ";
    out += part.pointer.empty() ? "the top-level array" : part.pointer;
  } else {
    out += "lines " + std::to_string(part.first_line) + "-" + std::to_string(part.first_line + count - 1);
  }
  out += " omitted (" + std::to_string(count) + (part.kind == RecallKind::Elements ? " elements, " : " lines, ") +
         std::to_string(plan.part_tokens[index]) + " tokens); zanthorix_recall id=";
  out += id;
  out += notes::kClose;
  return out;
}

// ---- Text ----------------------------------------------------------------------------

struct TextLines {
  notes::Lines split;
  std::vector<std::uint64_t> cost;
  std::vector<bool> signal;
  std::vector<bool> keepable;
};

TextLines read_lines(std::string_view text, const TokenEstimator& estimator) {
  TextLines t{notes::split_lines(text), {}, {}, {}};
  const std::size_t n = t.split.lines.size();
  t.cost.resize(n);
  t.signal.resize(n);
  t.keepable.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view line = t.split.lines[i];
    t.cost[i] = estimator.count_bytes(line) + 1;
    t.keepable[i] = !notes::is_framed(line);
    t.signal[i] = t.keepable[i] && is_signal_line(line);
  }
  return t;
}

// The lines kept when the head may spend `head`, the tail `tail` and the
// signal lines `signals` tokens. Signals are taken from both ends inwards:
// the first failure and the last are the likeliest causes and verdicts.
std::vector<bool> choose_lines(const TextLines& t, std::uint64_t head, std::uint64_t tail, std::uint64_t signals) {
  const std::size_t n = t.cost.size();
  std::vector<bool> kept(n, false);
  std::size_t first = 0;
  for (std::uint64_t spent = 0; first < n && t.keepable[first] && spent + t.cost[first] <= head; ++first) {
    spent += t.cost[first];
    kept[first] = true;
  }
  std::size_t last = n;
  for (std::uint64_t spent = 0; last > first && t.keepable[last - 1] && spent + t.cost[last - 1] <= tail; --last) {
    spent += t.cost[last - 1];
    kept[last - 1] = true;
  }
  std::vector<std::size_t> middle;
  for (std::size_t i = first; i < last; ++i)
    if (t.signal[i]) middle.push_back(i);
  std::uint64_t spent = 0;
  for (std::size_t lo = 0, hi = middle.size(); lo < hi;) {
    for (std::size_t pick : {middle[lo++], lo < hi ? middle[--hi] : SIZE_MAX}) {
      if (pick == SIZE_MAX || spent + t.cost[pick] > signals) continue;
      spent += t.cost[pick];
      kept[pick] = true;
    }
  }
  // What the signals left goes to the head and the tail, in their proportion.
  const std::uint64_t left = signals - spent;
  std::uint64_t more_head = left * head / std::max<std::uint64_t>(head + tail, 1);
  std::uint64_t more_tail = left - more_head;
  for (; first < last && t.keepable[first] && t.cost[first] <= more_head; ++first) {
    more_head -= t.cost[first];
    kept[first] = true;
  }
  for (; last > first && t.keepable[last - 1] && t.cost[last - 1] <= more_tail; --last) {
    more_tail -= t.cost[last - 1];
    kept[last - 1] = true;
  }
  return kept;
}

std::string line_with_end(const TextLines& t, std::size_t i) {
  std::string out(t.split.lines[i]);
  if (i + 1 < t.split.lines.size() || t.split.ends_with_newline) out += '\n';
  return out;
}

Plan text_plan(const TextLines& t, const std::vector<bool>& kept, std::uint64_t answer_tokens) {
  Plan plan;
  plan.unit = "lines";
  const std::size_t n = kept.size();
  for (std::size_t i = 0; i < n;) {
    if (kept[i]) {
      plan.pieces.push_back({line_with_end(t, i), std::nullopt});
      ++plan.kept_units;
      ++i;
      continue;
    }
    RecallPart part;
    part.kind = RecallKind::Lines;
    part.first_line = i + 1;
    part.answer_tokens = answer_tokens;
    std::size_t j = i;
    std::uint64_t tokens = 0;
    for (; j < n && !kept[j]; ++j) {
      part.bytes += line_with_end(t, j);
      tokens += t.cost[j];
    }
    plan.omitted_units += j - i;
    // The note takes the stretch's place, line ending and all.
    const bool ends_line = part.bytes.ends_with('\n');
    plan.part_tokens.push_back(tokens);
    plan.part_units.push_back(j - i);
    plan.pieces.push_back({"", plan.parts.size()});
    plan.parts.push_back(std::move(part));
    if (ends_line) plan.pieces.push_back({"\n", std::nullopt});
    i = j;
  }
  return plan;
}

// ---- JSON ------------------------------------------------------------------------------

// The elements of the outermost arrays of two or more elements, ranked.
struct JsonElements {
  json::Value document;
  // Keyed by the arrays' element storage, which stays where it is when the
  // document moves.
  std::map<const json::Value*, std::size_t> array_index;
  std::vector<const json::Array*> arrays;         // in document order
  std::vector<std::string> pointers;              // by array
  std::vector<std::vector<std::string>> texts;    // by array, by element
  std::vector<std::vector<std::uint64_t>> costs;  // by array, by element
  std::vector<json_prune::Candidate> candidates;  // in walk order
};

void collect_outermost(const json::Value& v, std::string& pointer, JsonElements& e) {
  if (v.is_array() && v.as_array().size() >= 2) {
    e.array_index.emplace(v.as_array().data(), e.pointers.size());
    e.arrays.push_back(&v.as_array());
    e.pointers.push_back(pointer);
    return;
  }
  if (v.is_array()) {
    if (!v.as_array().empty()) {
      pointer += "/0";
      collect_outermost(v.as_array()[0], pointer, e);
      pointer.resize(pointer.size() - 2);
    }
  } else if (v.is_object()) {
    for (const auto& member : v.as_object()) {
      const std::size_t size = pointer.size();
      pointer += '/';
      for (char c : std::string_view(member.key)) {
        if (c == '~') pointer += "~0";
        else if (c == '/') pointer += "~1";
        else pointer += c;
      }
      collect_outermost(member.value, pointer, e);
      pointer.resize(size);
    }
  }
}

std::optional<JsonElements> read_elements(std::string_view text, const TokenEstimator& estimator) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  JsonElements e;
  e.document = std::move(*parsed);
  std::string pointer;
  collect_outermost(e.document, pointer, e);
  std::vector<json_prune::Candidate> droppable;
  e.texts.resize(e.pointers.size());
  e.costs.resize(e.pointers.size());
  for (std::size_t n = 0; n < e.arrays.size(); ++n) {
    const json::Array& items = *e.arrays[n];
    const auto stats = json_prune::numeric_field_stats(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
      e.texts[n].push_back(json::write_compact(items[i]));
      e.costs[n].push_back(estimator.count_bytes(e.texts[n].back()) + 1);
      droppable.push_back({json_prune::structural_fingerprint(items[i]),
                           json_prune::unusual_value_score(items[i], stats),
                           json_prune::carries_failure_signal(items[i]), i == 0 || i + 1 == items.size(), n, i});
    }
  }
  for (std::size_t at : json_prune::diversity_walk_order(droppable)) e.candidates.push_back(droppable[at]);
  return e;
}

std::vector<std::vector<bool>> choose_elements(const JsonElements& e, std::uint64_t budget) {
  std::vector<std::vector<bool>> kept(e.texts.size());
  for (std::size_t n = 0; n < e.texts.size(); ++n) kept[n].assign(e.texts[n].size(), false);
  std::uint64_t spent = 0;
  for (const json_prune::Candidate& c : e.candidates) {
    const std::uint64_t cost = e.costs[c.array][c.index];
    if (spent + cost > budget) continue;
    spent += cost;
    kept[c.array][c.index] = true;
  }
  return kept;
}

class JsonPlanWriter {
 public:
  JsonPlanWriter(const JsonElements& e, const std::vector<std::vector<bool>>& kept, std::uint64_t answer_tokens)
      : e_(e), kept_(kept), answer_tokens_(answer_tokens) {
    plan_.json_notes = true;
    plan_.unit = "elements";
  }

  Plan write() {
    write_value(e_.document);
    flush();
    return std::move(plan_);
  }

 private:
  void write_value(const json::Value& v) {
    if (v.is_array()) {
      auto found = e_.array_index.find(v.as_array().data());
      if (found != e_.array_index.end()) return write_cut_array(found->second);
    }
    if (!v.is_array() && !v.is_object()) return json::write_compact(v, current_);
    if (v.is_array()) {
      current_ += '[';
      bool first = true;
      for (const json::Value& item : v.as_array()) {
        if (!first) current_ += ',';
        first = false;
        write_value(item);
      }
      current_ += ']';
      return;
    }
    current_ += '{';
    bool first = true;
    for (const auto& member : v.as_object()) {
      if (!first) current_ += ',';
      first = false;
      json::write_string(member.key, current_);
      current_ += ':';
      write_value(member.value);
    }
    current_ += '}';
  }

  void write_cut_array(std::size_t n) {
    current_ += '[';
    const std::vector<std::string>& texts = e_.texts[n];
    for (std::size_t i = 0; i < texts.size();) {
      if (i > 0) current_ += ',';
      if (kept_[n][i]) {
        current_ += texts[i];
        ++plan_.kept_units;
        ++i;
        continue;
      }
      RecallPart part;
      part.kind = RecallKind::Elements;
      part.pointer = e_.pointers[n];
      part.first_index = i;
      part.answer_tokens = answer_tokens_;
      part.bytes = "[";
      std::size_t j = i;
      std::uint64_t tokens = 0;
      for (; j < texts.size() && !kept_[n][j]; ++j) {
        if (j > i) part.bytes += ',';
        part.bytes += texts[j];
        tokens += e_.costs[n][j];
      }
      part.bytes += ']';
      plan_.omitted_units += j - i;
      flush();
      plan_.part_tokens.push_back(tokens);
      plan_.part_units.push_back(j - i);
      plan_.pieces.push_back({"", plan_.parts.size()});
      plan_.parts.push_back(std::move(part));
      i = j;
    }
    current_ += ']';
  }

  void flush() {
    if (current_.empty()) return;
    plan_.pieces.push_back({std::move(current_), std::nullopt});
    current_.clear();
  }

  const JsonElements& e_;
  const std::vector<std::vector<bool>>& kept_;
  std::uint64_t answer_tokens_;
  Plan plan_;
  std::string current_;
};

// A probe's notes carry a stand-in id: hashing every part of every probe
// would cost more than the rest of the cut.
constexpr std::string_view kStandInId = "5e3a9c0d7b41";

std::string render_probe(const Plan& plan) {
  const std::vector<std::string> ids(plan.parts.size(), std::string(kStandInId));
  return render(plan, ids);
}

// The largest share s in [0, 1] whose probe fits under `aim`, by bisection;
// the plan at s = 0 when none does.
template <class PlanAt>
Plan search_once(const PlanAt& plan_at, std::uint64_t aim, const Counter& count, bool& fits) {
  Plan best = plan_at(0.0);
  fits = count(render_probe(best)) <= aim;
  if (!fits) return best;
  Plan whole = plan_at(1.0);
  if (count(render_probe(whole)) <= aim) return whole;
  double lo = 0.0, hi = 1.0;
  for (int round = 0; round < kSearchRounds; ++round) {
    const double mid = (lo + hi) / 2;
    Plan candidate = plan_at(mid);
    if (count(render_probe(candidate)) <= aim) {
      best = std::move(candidate);
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return best;
}

// The plan found, counted with its own ids; where those cost more than the
// stand-in, searched again that much lower.
template <class PlanAt>
Plan search_share(const PlanAt& plan_at, std::uint64_t ceiling, const Counter& count, bool& fits) {
  std::uint64_t aim = ceiling;
  for (int attempt = 0;; ++attempt) {
    Plan best = search_once(plan_at, aim, count, fits);
    const std::uint64_t tokens = count(render(best));
    fits = tokens <= ceiling;
    if (fits || attempt == 2 || aim <= tokens - ceiling) return best;
    aim -= tokens - ceiling;
  }
}

}  // namespace

bool is_signal_line(std::string_view line) {
  const std::string l = lowered(line);
  static constexpr std::array<std::string_view, 10> kWords = {
      "error", "warn", "fail", "fatal", "panic", "exception", "traceback", "assert", "segmentation fault", "abort"};
  for (std::string_view word : kWords)
    if (l.find(word) != std::string::npos) return true;
  // Stack frames: Python's "  File "x.py", line 3", and "    at f (x.js:1:2)".
  const std::size_t indent = line.find_first_not_of(" \t");
  if (indent != std::string_view::npos && indent > 0) {
    const std::string_view rest = line.substr(indent);
    if (rest.starts_with("File \"") || rest.starts_with("at ")) return true;
  }
  return has_nonzero_exit(l);
}

std::string render(const Plan& plan, std::span<const std::string> ids) {
  std::string out;
  for (const Piece& piece : plan.pieces) {
    if (!piece.part) {
      out += piece.kept;
      continue;
    }
    // Without ids, each part's shortest id: the digits cost what the stored
    // ones will.
    const std::string note = note_text(
        plan, *piece.part,
        *piece.part < ids.size() ? ids[*piece.part] : short_recall_id(encode_recall_entry(plan.parts[*piece.part])));
    if (plan.json_notes) json::write_string(note, out);
    else out += note;
  }
  return out;
}

Plan cut_text(std::string_view text, std::uint64_t ceiling, const Counter& count, const TokenEstimator& estimator) {
  const TextLines t = read_lines(text, estimator);
  bool fits = false;
  return search_share(
      [&](double share) {
        const auto spend = [&](double part) { return static_cast<std::uint64_t>(share * part * double(ceiling)); };
        return text_plan(t, choose_lines(t, spend(kHeadShare), spend(kTailShare), spend(1 - kHeadShare - kTailShare)),
                         ceiling);
      },
      ceiling, count, fits);
}

std::optional<Plan> cut_json(std::string_view json, std::uint64_t ceiling, const Counter& count,
                             const TokenEstimator& estimator) {
  auto elements = read_elements(json, estimator);
  if (!elements || elements->candidates.empty()) return std::nullopt;
  bool fits = false;
  Plan plan = search_share(
      [&](double share) {
        const auto kept = choose_elements(*elements, static_cast<std::uint64_t>(share * double(ceiling)));
        return JsonPlanWriter(*elements, kept, ceiling).write();
      },
      ceiling, count, fits);
  if (!fits) return std::nullopt;
  return plan;
}

}  // namespace zx::result_cut
