"""Real translated text for the counter's benchmark: the translations that
Debian's packages install as gettext catalogues under /usr/share/locale, one
message per line.

    categories(size) -> {category: bytes}

"cjk" takes Chinese (simplified and traditional), Japanese and Korean in equal
shares; "mixed scripts" takes Arabic, Hindi, Russian, Greek, Hebrew, Thai,
Bengali and Tamil. A category whose catalogues are not installed is left out.
"""
import pathlib
import struct

LOCALES = pathlib.Path("/usr/share/locale")
GROUPS = {
    "cjk": ["zh_CN", "zh_TW", "ja", "ko"],
    "mixed scripts": ["ar", "hi", "ru", "el", "he", "th", "bn", "ta"],
}


def catalogue_messages(path):
    """The translated strings of one compiled catalogue (.mo), in file order."""
    data = path.read_bytes()
    if len(data) < 28:
        return []
    for order in ("<", ">"):
        magic, _, count, _, translations = struct.unpack(order + "5I", data[:20])
        if magic == 0x950412DE:
            break
    else:
        return []
    messages = []
    for i in range(count):
        length, offset = struct.unpack(order + "2I", data[translations + 8 * i:translations + 8 * i + 8])
        text = data[offset:offset + length]
        for form in text.split(b"\0"):  # plural forms
            if form and i > 0:  # entry 0 is the catalogue's header
                messages.append(form)
    return messages


def language_text(locale, size):
    """Up to `size` bytes of one language's messages, whole lines only."""
    out, total = [], 0
    for path in sorted((LOCALES / locale / "LC_MESSAGES").glob("*.mo")):
        for message in catalogue_messages(path):
            try:
                message.decode("utf-8")
            except UnicodeDecodeError:
                continue
            if total + len(message) + 1 > size:
                return b"".join(out)
            out.append(message + b"\n")
            total += len(message) + 1
    return b"".join(out)


def categories(size):
    result = {}
    for name, locales in GROUPS.items():
        parts = [language_text(locale, size // len(locales)) for locale in locales]
        if all(parts):
            result[name] = b"".join(parts)
    return result
