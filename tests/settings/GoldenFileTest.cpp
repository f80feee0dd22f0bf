// The other products of the family read what we write: the bytes are compared, not a re-parse.
// Set TONQUILL_UPDATE_GOLDEN=1 to rewrite the golden files from the current output (then review them).

#include "settings/AppSettings.h"
#include "tests/settings/SettingsFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

using namespace SettingsFiles;

namespace
{
// Marks where the test folder's full path goes in the golden files. The path differs on each run,
// so it is put in before loading and swapped back before comparing.
const juce::String folderMark = "@FOLDER@";

juce::File golden(const char* name)
{
    // Resolved in the source tree rather than the build folder, so an update rewrites the very
    // files that later runs compare against.
    return juce::File(TONQUILL_SOURCE_DIR).getChildFile("tests/settings/golden").getChildFile(name);
}

void expectGolden(const char* name, const std::string& actual)
{
    // In update mode the golden file is overwritten first, so the comparison that follows passes
    // and any change shows in the source tree instead.
    if (std::getenv("TONQUILL_UPDATE_GOLDEN") != nullptr)
        golden(name).replaceWithData(actual.data(), actual.size());
    EXPECT_EQ(actual, readBytes(golden(name))) << "golden file " << name;
}
} // namespace

TEST(GoldenFileTest, AFirstRunWritesTheseBytes)
{
    const auto folder = freshFolder();
    ShortcutManager table;
    AppSettings settings(folder, table);

    auto written = readBytes(settings.getFile());
    const std::string idMember = "\"sessionId\": \"" + settings.sessionId.toStdString() + "\"";
    const auto at = written.find(idMember);
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(isSessionId(settings.sessionId));
    // The sessionId is random, so it is masked with 32 zeros before comparing; the assertion above
    // ensures it was found.
    written.replace(at, idMember.size(), "\"sessionId\": \"" + std::string(32, '0') + "\"");
    expectGolden("first-run.json", written);
}

// Valid JSON of another kind is not broken JSON: every key takes its value for a file that lacks it,
// both migrations run, and no .invalid copy is made.
TEST(GoldenFileTest, AFileHoldingAnotherJsonValueIsRewrittenAsAFileWithoutKeys)
{
    // Each text is valid JSON that is not an object, and all of them must give the same bytes as
    // the one golden file.
    for (const auto* text : {"7", "true", "\"x\"", "null", " -3.5\n", "[1, {\"uiScale\": 150}]", "[]"})
    {
        SCOPED_TRACE(text);
        const auto folder = freshFolder(juce::String::toHexString(juce::String(text).hashCode()));
        writeSettings(folder, text);
        ShortcutManager table;
        AppSettings settings(folder, table);
        EXPECT_FALSE(folder.getChildFile("settings.json.invalid").exists());

        auto written = readBytes(settings.getFile());
        const std::string idMember = "\"sessionId\": \"" + settings.sessionId.toStdString() + "\"";
        const auto at = written.find(idMember);
        ASSERT_NE(at, std::string::npos);
        written.replace(at, idMember.size(), "\"sessionId\": \"" + std::string(32, '0') + "\"");
        expectGolden("not-an-object.json", written);
    }
}

TEST(GoldenFileTest, AFileWithEveryKeyIsWrittenBackNormalised)
{
    const auto folder = freshFolder();
    // These folders must exist, or the existence check would drop them from customScanPaths; one
    // name is non-ASCII, given as UTF-8 bytes.
    for (const auto* name : {"scan A", "scan-b", "scan \xc3\xa9"})
        ASSERT_TRUE(folder.getChildFile(juce::String::fromUTF8(name)).createDirectory());

    const auto input =
        golden("every-key-input.json").loadFileAsString().replace(folderMark, folder.getFullPathName());
    writeSettings(folder, input);

    ShortcutManager table;
    AppSettings settings(folder, table);
    // The input held a sessionId, so loading left the file unchanged, byte for byte.
    EXPECT_EQ(readBytes(settings.getFile()), input.toStdString()); // it held a sessionId: not written

    // save is called to get the normalised bytes that loading alone did not write.
    settings.save();
    const auto written = readBytes(settings.getFile());
    expectGolden("every-key.json", juce::String::fromUTF8(written.data(), static_cast<int>(written.size()))
                                       .replace(folder.getFullPathName(), folderMark)
                                       .toStdString());

    // What we wrote reads back to the same values: a second round gives the same bytes.
    ShortcutManager secondTable;
    AppSettings reread(folder, secondTable);
    EXPECT_EQ(reread.toJson().toStdString(), written);
}

// Each float is paired with each double and written. The fraction of each number may hold at most
// 15 digits, and the values must read back: the float exactly after conversion from double to
// float, and the double within 1e-15.
TEST(GoldenFileTest, NumbersCarryAtMostFifteenDecimalsAndKeepTheirValue)
{
    const float floats[] = {0.65f,       0.1f,    0.3f,    0.7f,    0.123456789f,
                            0.99999994f, 1.0e-5f, 2.0e-5f, 1.0e-7f, 0.05f};
    const double doubles[] = {0.1, 0.2, 1.0 / 3.0, 0.7, 2.0 / 3.0, 3.999999999999999, 1.0e-6, 0.0};
    const auto folder = freshFolder();
    ShortcutManager table;
    AppSettings settings(folder, table);

    // Group 2 captures the fraction digits, and the whole token must match, so no other characters
    // may surround the number.
    const std::regex number(R"([-+]?\d+(\.(\d+))?(e[-+]?\d+)?)");
    for (const auto f : floats)
        for (const auto d : doubles)
        {
            settings.gridOpacity = f;
            settings.followOffset = d;
            const auto text = settings.toJson();
            for (const auto* key : {"gridOpacity", "followOffset"})
            {
                // Skips the opening quote, the key, the closing quote, the colon and the space.
                // For gridOpacity that is 1 + 11 + 3 = 15 characters past the match, which is the
                // key's length plus 4.
                const auto from =
                    text.indexOf(juce::String("\"") + key + "\": ") + juce::String(key).length() + 4;
                // Reads up to the next comma, which requires each of the two members to be
                // followed by another member in the written object.
                const auto token =
                    text.substring(from).upToFirstOccurrenceOf(",", false, false).toStdString();
                std::smatch parts;
                ASSERT_TRUE(std::regex_match(token, parts, number)) << token;
                EXPECT_LE(parts[2].length(), 15) << token;
            }
            const auto parsed = juce::JSON::parse(text);
            EXPECT_EQ(static_cast<float>(static_cast<double>(parsed["gridOpacity"])), f) << text;
            EXPECT_NEAR(static_cast<double>(parsed["followOffset"]), d, 1.0e-15) << text;
        }
}
