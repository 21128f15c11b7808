// Unicode properties from the generated two-stage table.
#include "zanthorix/unicode.h"

#include "tokenizer/unicode_entry.h"

namespace zx::unicode {
namespace detail {

#include "unicode_tables.inc"

static_assert(kBlockShift == 8, "entry() assumes 256-code-point blocks");
static_assert(kWhiteSpaceBit == kWhiteSpaceFlag);

}  // namespace detail

GeneralCategory general_category(char32_t cp) {
  return static_cast<GeneralCategory>(detail::entry(cp) & detail::kCategoryMask);
}

bool is_white_space(char32_t cp) { return (detail::entry(cp) & detail::kWhiteSpaceFlag) != 0; }

}  // namespace zx::unicode
