/*
 * Pins down which text StateShape::hasStateShape accepts as a saved state, and what isStrictUtf8
 * counts as valid UTF-8. The accepted shape is a single element with the given tag and quoted
 * attributes. It may be preceded by one lower-case XML declaration and closed by a matching end
 * tag, and only space, tab, CR and LF count as whitespace. Children, text, comments, processing
 * instructions, CDATA and DOCTYPE are refused. Attribute values may use only the five named
 * entities and numeric references to real code points, and must be strict UTF-8. The last test
 * runs the processor's own saved blocks through the check.
 */
#include "plugin/StateShape.h"
#include "plugin/VoiceSendProcessor.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace
{
// The root tag the processor writes; the start tag matches it in any letter case.
constexpr std::string_view tag = "TonquillFX";

struct Case
{
    const char* what;
    std::string text;
};

// The text the processor saves for bus 2, sending on, and a trim of -4.5 dB.
const std::string written =
    R"(<?xml version="1.0" encoding="UTF-8"?> <TonquillFX bus="2" enabled="1" gainDb="-4.5"/>)";
} // namespace

TEST(StateShapeTest, TheShapesASavedStateTakesAreAccepted)
{
    // Numeric references with decimal or hex digits, with a lower-case or capital x, up to seven
    // digits long, are accepted, including the top code point 10FFFF written both ways.
    const Case cases[] = {
        {"as the processor writes it", written},
        {"no declaration, tag in lower case", R"(<tonquillfx bus="1"/>)"},
        {"no attributes", "<TonquillFX/>"},
        {"single quotes, spaces around '='", "<TonquillFX bus = '1'\tenabled='0' />"},
        {"whitespace and line ends around it", "\r\n <?xml version='1.0'?>\n<TonquillFX bus=\"1\"/>\r\n\t"},
        {"an end tag", R"(<TonquillFX bus="1"></TonquillFX>)"},
        {"an end tag after whitespace, with whitespace", "<TonquillFX bus=\"1\" >\n  </TonquillFX >"},
        {"every kind of entity",
         R"(<TonquillFX a="&amp;&lt;&gt;&quot;&apos;" b="&#51;&#x6E;&#X10FFFF;&#1114111;"/>)"},
        {"'>' and the other quote inside values", R"(<TonquillFX a="x>y'z" b='"'/>)"},
        {"text beyond ASCII in a value", "<TonquillFX name=\"caf\xc3\xa9 \xf0\x9f\x8e\xa4\"/>"},
        {"declaration with standalone",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><TonquillFX/>)"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(StateShape::hasStateShape(c.text, tag)) << c.what << ": " << c.text;
}

TEST(StateShapeTest, EveryOtherShapeIsTurnedAway)
{
    // Edge cases: eight digits are refused though seven pass, &#0;, surrogates and values above
    // 10FFFF name no character, named entities are case-sensitive though the tag is not, and an
    // end tag must match the start tag's case.
    const Case cases[] = {
        {"empty", ""},
        {"only whitespace", "  \n"},
        {"another tag", R"(<OtherPlugin bus="1"/>)"},
        {"the tag as a prefix", R"(<TonquillFXs bus="1"/>)"},
        {"part of the tag", R"(<Tonquill bus="1"/>)"},
        {"whitespace before the tag name", R"(< TonquillFX bus="1"/>)"},
        {"a child element", R"(<TonquillFX bus="1"><a/></TonquillFX>)"},
        {"text inside", R"(<TonquillFX bus="1">text</TonquillFX>)"},
        {"a comment before", R"(<!-- x --><TonquillFX bus="1"/>)"},
        {"a comment inside", R"(<TonquillFX bus="1"><!-- x --></TonquillFX>)"},
        {"a processing instruction inside", R"(<TonquillFX bus="1"><?x?>a</TonquillFX>)"},
        {"a CDATA section", R"(<TonquillFX bus="1"><![CDATA[x]]></TonquillFX>)"},
        {"a DOCTYPE", R"(<!DOCTYPE TonquillFX><TonquillFX bus="1"/>)"},
        {"a second element", R"(<TonquillFX bus="1"/><TonquillFX bus="2"/>)"},
        {"text after the element", R"(<TonquillFX bus="1"/>x)"},
        {"an end tag of another name", R"(<TonquillFX bus="1"></Other>)"},
        {"an end tag in another letter case", R"(<TonquillFX bus="1"></tonquillfx>)"},
        {"an end tag never closed", R"(<TonquillFX bus="1"></TonquillFX)"},
        {"no end at all", R"(<TonquillFX bus="1")"},
        {"a value never closed", R"(<TonquillFX bus="1/>)"},
        {"a value without quotes", R"(<TonquillFX bus=1/>)"},
        {"an attribute without a value", R"(<TonquillFX bus/>)"},
        {"attributes not separated", R"(<TonquillFX bus="1"enabled="1"/>)"},
        {"'<' in a value", R"(<TonquillFX bus="<1"/>)"},
        {"an unknown entity", R"(<TonquillFX bus="&one;"/>)"},
        {"a named entity in capitals", R"(<TonquillFX bus="&AMP;"/>)"},
        {"an entity without ';'", R"(<TonquillFX bus="&amp"/>)"},
        {"an empty numeric entity", R"(<TonquillFX bus="&#;" x="&#x;"/>)"},
        {"a numeric entity naming 0", R"(<TonquillFX bus="&#0;"/>)"},
        {"a numeric entity naming a surrogate", R"(<TonquillFX bus="&#xD800;"/>)"},
        {"a numeric entity above U+10FFFF", R"(<TonquillFX bus="&#x110000;"/>)"},
        {"a numeric entity of eight digits", R"(<TonquillFX bus="&#00000051;"/>)"},
        {"a numeric entity with a wrong digit", R"(<TonquillFX bus="&#x1G;"/>)"},
        {"an entity cut off by the end", R"(<TonquillFX bus="&#x)"},
        {"a declaration never closed", R"(<?xml version="1.0" <TonquillFX/>)"},
        {"'?>' inside the declaration", R"(<?xml version="?>"?><TonquillFX/>)"},
        {"a declaration in capitals", R"(<?XML version="1.0"?><TonquillFX/>)"},
        {"two declarations", R"(<?xml version="1.0"?><?xml version="1.0"?><TonquillFX/>)"},
        {"a vertical tab as whitespace", "<TonquillFX\vbus=\"1\"/>"},
        {"an overlong '<' in a value", "<TonquillFX bus=\"\xc0\xbc\"/>"},
    };
    // The last case is refused even though its bytes are not a literal '<', because overlong UTF-8
    // is invalid.
    for (const auto& c : cases)
        EXPECT_FALSE(StateShape::hasStateShape(c.text, tag)) << c.what << ": " << c.text;
}

TEST(StateShapeTest, OnlyStrictlyValidUtf8Passes)
{
    // Each case sits on a boundary: the largest code point of each length, and the code point just
    // below the surrogates.
    const Case valid[] = {
        {"ASCII", "abc"},
        {"two bytes", "\xc3\xa9"},
        {"three bytes", "\xe2\x82\xac"},
        {"U+FFFF", "\xef\xbf\xbf"},
        {"U+10000", "\xf0\x90\x80\x80"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf"},
        {"U+D7FF, just below the surrogates", "\xed\x9f\xbf"},
    };
    for (const auto& c : valid)
        EXPECT_TRUE(StateShape::isStrictUtf8(c.text)) << c.what;

    // Overlong forms, surrogates, code points above 10FFFF, the lead bytes F5 and FF, stray
    // continuation bytes, and sequences cut short are all refused.
    const Case invalid[] = {
        {"overlong two bytes", "\xc0\xbc"},
        {"overlong two bytes, C1", "\xc1\xbf"},
        {"overlong three bytes", "\xe0\x91\x98"},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf"},
        {"a surrogate", "\xed\xa0\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"a lead byte F5", "\xf5\x80\x80\x80"},
        {"byte FF", "\xff"},
        {"a lone continuation byte", "a\x80"},
        {"three bytes cut short", "\xe2\x82"},
        {"four bytes cut short", "\xf0\x9f\x98"},
        {"a lead byte followed by ASCII", "\xc3"
                                          "a"},
    };
    for (const auto& c : invalid)
        EXPECT_FALSE(StateShape::isStrictUtf8(c.text)) << c.what;
}

TEST(StateShapeTest, EveryBlockTheProcessorWritesHasTheShape)
{
    TestEnvironment::removeRegions();
    VoiceSendProcessor processor;
    // Formatting extremes: negative zero, a denormal, the largest finite values and both
    // infinities, to show that no gain the processor writes breaks the shape.
    const float gains[] = {0.0f,
                           -0.0f,
                           -4.5f,
                           1.0e-42f,
                           std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::lowest(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
    // 8 buses times 2 sending states times 8 gains gives 128 saved blocks.
    for (int bus = 0; bus < 8; ++bus)
        for (bool enabled : {false, true})
            for (float gain : gains)
            {
                processor.chooseBus(bus);
                processor.setSending(enabled);
                processor.setTrimDb(gain);
                juce::MemoryBlock block;
                processor.getStateInformation(block);
                // Skips the eight-byte header before the text and the single zero byte after it.
                const std::string_view text(static_cast<const char*>(block.getData()) + 8,
                                            block.getSize() - 9);
                ASSERT_TRUE(StateShape::hasStateShape(text, tag)) << text;
            }
    TestEnvironment::removeRegions();
}
