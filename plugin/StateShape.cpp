/*
 * Accepts a saved state's text only when it is strict UTF-8 and shaped as an optional XML
 * declaration, one attribute-only element, and then whitespace. hasStateShape runs the UTF-8 check
 * first and then drives one Scanner through declaration, start tag, attributes and close, in that
 * order. The Scanner's only state is the index `at`, which only ever moves forward. Every loop is
 * bounded by the text's size.
 */
#include "plugin/StateShape.h"

#include <cstdint>

namespace StateShape
{
namespace
{
constexpr bool isBetween(unsigned char c, unsigned char low, unsigned char high)
{
    return c >= low && c <= high;
}

constexpr bool isAsciiLetter(char c)
{
    // Or-ing 0x20 folds A–Z onto a–z. No other byte lands in 'a'..'z': '@' (0x40) becomes '`'
    // (0x60) and '[' (0x5B) becomes '{' (0x7B).
    return isBetween(static_cast<unsigned char>(c | 0x20), 'a', 'z');
}

constexpr bool isDigit(char c)
{
    return isBetween(static_cast<unsigned char>(c), '0', '9');
}

constexpr int hexDigitValue(char c)
{
    if (isDigit(c))
        return c - '0';
    const auto lower = static_cast<unsigned char>(c | 0x20);
    // For example, 'F' folds to 'f' and gives 15, while 'g' gives -1.
    return isBetween(lower, 'a', 'f') ? lower - 'a' + 10 : -1;
}

constexpr bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        // Only letters are folded, so '@' and '`' still differ even though they are 0x20 apart.
        const char x = isAsciiLetter(a[i]) ? static_cast<char>(a[i] | 0x20) : a[i];
        const char y = isAsciiLetter(b[i]) ? static_cast<char>(b[i] | 0x20) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// Reads the text front to back; every method either consumes what it recognises or fails, and none
// looks past the end.
class Scanner
{
public:
    explicit Scanner(std::string_view textToRead) : text(textToRead) {}

    bool atEnd() const { return at == text.size(); }
    char peek() const { return at < text.size() ? text[at] : '\0'; }

    bool skipWhitespace()
    {
        const auto start = at;
        while (at < text.size() && isWhitespace(text[at]))
            ++at;
        // The result is whether anything was skipped; takeAttributes uses it to require whitespace
        // before each attribute.
        return at != start;
    }

    bool take(std::string_view literal)
    {
        // substr clamps at the end, so a literal longer than the remaining text compares unequal
        // instead of being read past.
        if (text.substr(at, literal.size()) != literal)
            return false;
        at += literal.size();
        return true;
    }

    // An ASCII XML name; JUCE's parser ends a name at the same characters.
    std::string_view takeName()
    {
        const auto start = at;
        if (at < text.size() && (isAsciiLetter(text[at]) || text[at] == '_' || text[at] == ':'))
            ++at;
        // The `at > start` test stops a name whose first character is invalid: "1abc" gives an
        // empty name and consumes nothing.
        while (at > start && at < text.size() &&
               (isAsciiLetter(text[at]) || isDigit(text[at]) || text[at] == '_' || text[at] == ':' ||
                text[at] == '.' || text[at] == '-'))
            ++at;
        return text.substr(start, at - start);
    }

    enum class Values
    {
        declaration, // version="1.0" and the like: letters, digits, '.', '-', '_'
        element      // any text but '<', with complete entities
    };

    // Attributes up to (not including) the closing "?>", "/>" or ">": each preceded by whitespace,
    // written name="value" or name='value', with optional whitespace around the '='.
    bool takeAttributes(Values values)
    {
        for (;;)
        {
            const bool separated = skipWhitespace();
            const char next = peek();
            // The closer is left in place for the caller to take; "?>" and "/>" are not told apart
            // here.
            if (next == '?' || next == '/' || next == '>')
                return true;
            // For example, `a="1"b="2"` fails at b, which has no whitespace before it.
            if (!separated || takeName().empty())
                return false;
            skipWhitespace();
            if (!take("="))
                return false;
            skipWhitespace();
            if (!takeQuotedValue(values))
                return false;
        }
    }

private:
    bool takeQuotedValue(Values values)
    {
        const char quote = peek();
        if (quote != '"' && quote != '\'')
            return false;
        ++at;
        // An unterminated value runs to the end of the text, and the take of the closing quote
        // then fails.
        while (at < text.size() && text[at] != quote)
        {
            const char c = text[at];
            if (values == Values::declaration)
            {
                if (!(isAsciiLetter(c) || isDigit(c) || c == '.' || c == '-' || c == '_'))
                    return false;
                ++at;
            }
            else if (c == '<')
                return false;
            else if (c == '&')
            {
                if (!takeEntity())
                    return false;
            }
            else
                ++at;
        }
        return take(std::string_view(&quote, 1));
    }

    // One of XML's five named entities or a numeric one naming a character JUCE can hold.
    bool takeEntity()
    {
        ++at; // the '&'
        // A failed take consumes nothing, so after the five names "&#..." falls through to the
        // numeric form.
        for (std::string_view named : {"amp;", "quot;", "apos;", "lt;", "gt;"})
            if (take(named))
                return true;
        if (!take("#"))
            return false;
        const bool hex = take("x") || take("X");
        uint32_t code = 0;
        int digits = 0;
        for (; at < text.size() && text[at] != ';'; ++at, ++digits)
        {
            const int value = hex ? hexDigitValue(text[at]) : (isDigit(text[at]) ? text[at] - '0' : -1);
            // Capping at seven digits keeps the value within uint32_t: the maximum is 0xFFFFFFF,
            // or 9999999 in decimal. The cap counts leading zeros too.
            if (value < 0 || digits == 7)
                return false;
            code = code * (hex ? 16u : 10u) + static_cast<uint32_t>(value);
        }
        // This rejects "&#;", a missing ';' at the end of the text, code 0, anything above
        // U+10FFFF, and surrogates D800–DFFF.
        return digits > 0 && take(";") && code != 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }

    std::string_view text;
    size_t at = 0;
};
} // namespace

bool isStrictUtf8(std::string_view text)
{
    // Reads past the end yield 0, which no continuation range accepts.
    const auto byteAt = [&](size_t i)
    { return i < text.size() ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(0); };
    for (size_t i = 0; i < text.size();)
    {
        const unsigned char lead = byteAt(i);
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        // The range the second byte must fall in depends on the lead byte: that is what rules out
        // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
        int length = 0;
        unsigned char secondLow = 0x80, secondHigh = 0xBF;
        // C0, C1, F5–FF and the bare continuation bytes 80–BF all fall to the final else and fail
        // as lead bytes.
        if (isBetween(lead, 0xC2, 0xDF))
            length = 2;
        else if (isBetween(lead, 0xE0, 0xEF))
        {
            length = 3;
            // For example, E0 80 80 would be an overlong encoding of U+0000, and ED A0 80 would be
            // the surrogate D800; both fail the second-byte range.
            secondLow = lead == 0xE0 ? 0xA0 : 0x80;
            secondHigh = lead == 0xED ? 0x9F : 0xBF;
        }
        else if (isBetween(lead, 0xF0, 0xF4))
        {
            length = 4;
            secondLow = lead == 0xF0 ? 0x90 : 0x80;
            secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
        }
        else
            return false;

        // The subtraction cannot wrap, because i < size here.
        if (text.size() - i < static_cast<size_t>(length) || !isBetween(byteAt(i + 1), secondLow, secondHigh))
            return false;
        for (int k = 2; k < length; ++k)
            if (!isBetween(byteAt(i + static_cast<size_t>(k)), 0x80, 0xBF))
                return false;
        i += static_cast<size_t>(length);
    }
    return true;
}

bool hasStateShape(std::string_view text, std::string_view tag)
{
    if (!isStrictUtf8(text))
        return false;

    Scanner scanner(text);
    scanner.skipWhitespace();
    // take consumes nothing on a mismatch, so text without a declaration goes straight to the
    // element.
    if (scanner.take("<?xml"))
    {
        if (!scanner.takeAttributes(Scanner::Values::declaration) || !scanner.take("?>"))
            return false;
        scanner.skipWhitespace();
    }

    if (!scanner.take("<"))
        return false;
    // The start tag's name is matched against `tag` in any case. The end tag must repeat this
    // exact spelling byte for byte.
    const auto name = scanner.takeName();
    if (!equalIgnoringAsciiCase(name, tag) || !scanner.takeAttributes(Scanner::Values::element))
        return false;
    if (!scanner.take("/>"))
    {
        if (!scanner.take(">"))
            return false;
        scanner.skipWhitespace();
        // Only whitespace may stand between '>' and "</", so no child elements or text are
        // accepted.
        if (!scanner.take("</") || !scanner.take(name))
            return false;
        scanner.skipWhitespace();
        if (!scanner.take(">"))
            return false;
    }
    scanner.skipWhitespace();
    // Trailing whitespace is allowed, but nothing else may follow the element.
    return scanner.atEnd();
}
} // namespace StateShape
