/*
 * Tests the bold font helpers. bold multiplies a size by the factor from scaleFromPercent, which
 * the cases show held between 1.0 and 2.0. getBoldTypeface returns the same embedded typeface on
 * each call, and makeTypeface turns raw bytes into a typeface or nullptr. makeFont falls back to
 * the default sans-serif face when given none, keeping the same 0.01 extra kerning.
 */
#include "style/AppFonts.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

#include <vector>

namespace
{
struct HeightCase
{
    int uiScale;
    float size;
    float height;
};

// For example, 150% of 9.5 gives 14.25, while 400% is held at 200%, so 9.5 gives 19.0; below 100%
// the factor stays 1.0.
const HeightCase heightCases[] = {
    {100, 9.5f, 9.5f},  {150, 9.5f, 14.25f}, {200, 10.0f, 20.0f}, {99, 9.5f, 9.5f},
    {50, 10.0f, 10.0f}, {201, 10.0f, 20.0f}, {400, 9.5f, 19.0f},  {100, 0.0f, 0.1f}, // JUCE's smallest height
};
} // namespace

TEST(AppFonts, HeightFollowsTheClampedInterfaceScale)
{
    for (const auto& c : heightCases)
    {
        SCOPED_TRACE(testing::Message() << "uiScale " << c.uiScale << ", size " << c.size);
        EXPECT_FLOAT_EQ(AppFonts::bold(c.size, AppFonts::scaleFromPercent(c.uiScale)).getHeight(), c.height);
    }
}

TEST(AppFonts, UsesTheEmbeddedFaceWithExtraKerning)
{
    const auto typeface = AppFonts::getBoldTypeface();
    ASSERT_NE(typeface, nullptr);
    EXPECT_EQ(AppFonts::getBoldTypeface(), typeface) << "the typeface is made once";
    EXPECT_EQ(typeface->getName(), "Jura");
    EXPECT_EQ(typeface->getStyle(), "SemiBold");

    const auto font = AppFonts::bold(9.5f, 1.0f);
    EXPECT_EQ(font.getTypefacePtr(), typeface);
    EXPECT_EQ(font.getTypefaceName(), "Jura");
    EXPECT_NE(font.getTypefaceName(), juce::Font(9.5f).getTypefacePtr()->getName()) << "not a system font";
    EXPECT_FLOAT_EQ(font.getExtraKerningFactor(), 0.01f);
    EXPECT_FALSE(font.isBold()) << "no synthetic bold on top of the SemiBold face";
}

TEST(AppFonts, BytesThatAreNotAFontGiveNoTypeface)
{
    const auto* font = reinterpret_cast<const char*>(BinaryData::JuraSemiBold_ttf);
    const std::vector<char> text(4096, 'x');
    const std::vector<char> zeros(65536, 0);
    // The first 12 bytes of the real font, so a valid start with nothing after it must still be
    // refused.
    const std::vector<char> headerOnly(font, font + 12);

    EXPECT_EQ(AppFonts::makeTypeface(nullptr, 100), nullptr);
    EXPECT_EQ(AppFonts::makeTypeface(font, 0), nullptr);
    EXPECT_EQ(AppFonts::makeTypeface(text.data(), text.size()), nullptr);
    EXPECT_EQ(AppFonts::makeTypeface(zeros.data(), zeros.size()), nullptr);
    EXPECT_EQ(AppFonts::makeTypeface(headerOnly.data(), headerOnly.size()), nullptr);

    const auto valid = AppFonts::makeTypeface(font, (size_t)BinaryData::JuraSemiBold_ttfSize);
    ASSERT_NE(valid, nullptr);
    EXPECT_EQ(valid->getName(), "Jura");
}

TEST(AppFonts, WithoutATypefaceTheDefaultFaceIsUsed)
{
    // The text is not a font, so makeTypeface returns nullptr and makeFont must fall back to the
    // default face.
    const auto font = AppFonts::makeFont(AppFonts::makeTypeface("not a font", 10), 14.25f);
    EXPECT_FLOAT_EQ(font.getHeight(), 14.25f);
    EXPECT_FLOAT_EQ(font.getExtraKerningFactor(), 0.01f);
    EXPECT_EQ(font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
    EXPECT_NE(font.getTypefacePtr(), nullptr);
    EXPECT_NE(font.getTypefacePtr(), AppFonts::getBoldTypeface());

    // No expectation follows: the test only needs drawing with the fallback font to finish.
    juce::Image image(juce::Image::ARGB, 80, 30, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    g.setFont(font);
    g.setColour(juce::Colours::white);
    g.drawText("SEND", image.getBounds(), juce::Justification::centred);
}
