#pragma once

#include <string_view>

/** A strict check of a saved state's text before JUCE's XML parser sees it.

    JUCE's parser reads hostile text badly (it can loop, recurse without bound or read past the end),
    so a state only reaches it when its text has the one shape this processor writes: an optional
    declaration, then one element named `tag` (any letter case) holding only attributes, closed by "/>"
    or by its own end tag with nothing but whitespace before it, then only whitespace. The check is a
    single forward scan: it cannot loop, recurse or read outside `text`. */
namespace StateShape
{
/** True when `text` is valid UTF-8 with nothing Unicode forbids: no overlong forms, no surrogates,
    nothing above U+10FFFF, no sequence cut short. */
bool isStrictUtf8(std::string_view text);

/** True when `text` is strictly valid UTF-8 and has exactly the shape described above. */
bool hasStateShape(std::string_view text, std::string_view tag);
} // namespace StateShape
