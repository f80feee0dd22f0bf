// Where processor and window meet: the plug-in that JUCE's wrappers make, and the window it builds at
// the interface scale of the family's settings (the window's fonts are drawn at that scale).

#include "plugin-entry/PluginEntry.h"

#include "editor/VoiceSendEditor.h"
#include "plugin/VoiceSendProcessor.h"
#include "settings/AppSettings.h"
#include "style/AppFonts.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
// Sets the shared settings' UI scale for its own lifetime and puts the previous value back on
// destruction, so each test's scale does not carry over into later tests.
class ScopedUiScale
{
public:
    explicit ScopedUiScale(int percent) : saved(AppSettings::getInstance().uiScale)
    {
        AppSettings::getInstance().uiScale = percent;
    }
    ~ScopedUiScale() { AppSettings::getInstance().uiScale = saved; }

private:
    int saved;
};
} // namespace

TEST(PluginEntry, TheInterfaceScaleIsTheSettingsUiScaleClamped)
{
    {
        const ScopedUiScale scale(150);
        // At 150 percent a 9.5 bold font is 9.5 × 1.5 = 14.25 high. Below, 20 percent still gives
        // 9.5 (a factor of 1) and 250 percent turns 10 into 20 (a factor of 2).
        EXPECT_FLOAT_EQ(PluginEntry::interfaceScale(), 1.5f);
        EXPECT_FLOAT_EQ(AppFonts::bold(9.5f, PluginEntry::interfaceScale()).getHeight(), 14.25f);
    }
    {
        const ScopedUiScale scale(20);
        EXPECT_FLOAT_EQ(AppFonts::bold(9.5f, PluginEntry::interfaceScale()).getHeight(), 9.5f);
    }
    {
        const ScopedUiScale scale(250);
        EXPECT_FLOAT_EQ(AppFonts::bold(10.0f, PluginEntry::interfaceScale()).getHeight(), 20.0f);
    }
}

TEST(PluginEntry, ThePluginOpensItsWindowAtTheSettingsScale)
{
    const ScopedUiScale scale(150);
    const std::unique_ptr<juce::AudioProcessor> plugin(createPluginFilter());
    ASSERT_NE(nullptr, dynamic_cast<VoiceSendProcessor*>(plugin.get()));
    ASSERT_TRUE(plugin->hasEditor());

    // The window is declared after the plug-in, so it is destroyed first, before the processor it
    // refers to.
    const std::unique_ptr<juce::AudioProcessorEditor> window(plugin->createEditorIfNeeded());
    const auto* editor = dynamic_cast<VoiceSendEditor*>(window.get());
    ASSERT_NE(nullptr, editor);
    EXPECT_EQ(plugin.get(), &editor->processor);
    EXPECT_FLOAT_EQ(1.5f, editor->interfaceScale());
}
