"""A reference for terminal rendering, written from the rules rather than from the code.

Escape sequences go (CSI, OSC and the other control strings, two- and three-byte escapes);
within a line a carriage return goes back to column 0, a backspace one column back, CSI C/D/G
move the cursor and CSI K erases; a line feed writes the line out ("\\r\\n" stays "\\r\\n").
"""

import json
import re

_CSI = re.compile(r"\x1b\[([0-?]*)([ -/]*)([@-~])?")
_STRING = re.compile(r"\x1b[\]PX^_][^\x07\n]*?(?:\x07|\x1b\\|(?=\n)|$)")
_OTHER = re.compile(r"\x1b[ -/]*[0-~]?")
MAX_COLUMN = 512


def render(text: str) -> str:
    out, cells, cursor, i = [], [], 0, 0

    def end_line(ending):
        nonlocal cells, cursor
        while cells and cells[-1] is None:
            cells.pop()
        out.append("".join(" " if c is None else c for c in cells) + ending)
        cells, cursor = [], 0

    while i < len(text):
        c = text[i]
        if c == "\x1b":
            m = _CSI.match(text, i)
            if m:
                params, inter, final = m.groups()
                i = m.end()
                if final and not inter and not params.startswith("?"):
                    n = int(re.match(r"\d*", params).group() or 0)
                    if final == "C":
                        cursor = min(cursor + max(n, 1), max(MAX_COLUMN, cursor))
                    elif final == "D":
                        cursor = max(cursor - max(n, 1), 0)
                    elif final == "G":
                        cursor = min(max(n, 1) - 1, MAX_COLUMN)
                    elif final == "K":
                        if n == 0:
                            del cells[cursor:]
                        elif n == 1:
                            cells[:cursor + 1] = [None] * len(cells[:cursor + 1])
                        elif n == 2:
                            cells = []
                continue
            m = _STRING.match(text, i) or _OTHER.match(text, i)
            i = m.end()
            continue
        i += 1
        if c == "\x07":
            continue
        if c == "\b":
            cursor = max(cursor - 1, 0)
        elif c == "\n":
            end_line("\n")
        elif c == "\r":
            if text.startswith("\n", i):
                end_line("\r\n")
                i += 1
            else:
                cursor = 0
        else:
            cells.extend([None] * (cursor + 1 - len(cells)))
            cells[cursor] = c
            cursor += 1
    end_line("")
    return "".join(out)


def as_model_sees_it(text: str) -> str:
    """What the request path compresses: JSON as it is, any other text rendered."""
    body = text.strip(" \t\n\r")
    if body[:1] in ("{", "["):
        try:
            json.loads(body)
            return text
        except ValueError:
            pass
    return render(text)
