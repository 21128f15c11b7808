// Terminal rendering: the text a terminal would show for a program's output,
// and nothing it would not.
//
// Escape sequences are removed (CSI: colours, cursor and erase sequences;
// OSC: window titles and hyperlinks, whose link text stays; DCS, SOS, PM and
// APC strings; character-set selection such as ESC ( B; other two-byte
// escapes). A carriage return that does not end a line returns to its start,
// so that later text overwrites earlier text column by column; a backspace
// moves one column back; only each line's final state is kept. A "\r\n" line
// end stays as it is. Not reversible: colours and overwritten progress frames
// are gone.
#pragma once

#include <string>
#include <string_view>

namespace zx::terminal {

// True when rendering could change the text: it holds an escape, a bell, a
// backspace or a carriage return that is not part of "\r\n".
bool needs_rendering(std::string_view text);

// The rendered text; a copy of `text` when it needs no rendering. Linear in
// the length of the text. Invalid UTF-8 is carried through byte by byte.
std::string render(std::string_view text);

}  // namespace zx::terminal
