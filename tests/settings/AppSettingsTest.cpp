/*
 * Checks how AppSettings loads, normalises and rewrites settings.json. Each test writes text into
 * a fresh folder through the SettingsFiles helpers, builds AppSettings on that folder with its own
 * ShortcutManager, and then inspects the members and the file's bytes. Construction alone does the
 * reading, both migrations and any rewrite. The expectations show the file left untouched when it
 * held a non-empty sessionId and written back otherwise. That write keeps only known keys with
 * their normalised values.
 */
#include "settings/AppSettings.h"
#include "tests/settings/SettingsFiles.h"

#include <gtest/gtest.h>

using namespace SettingsFiles;

namespace
{
// One loading case: a single member written into a file that already carries both migration
// markers, a reader that pulls that member out of the loaded settings, and the value it must have
// afterwards.
struct NumberCase
{
    const char* json;
    // A plain function pointer, so each case can read a different member; the captureless lambdas
    // made by MEMBER convert to it.
    double (*member)(const AppSettings&);
    double expected; // float members are given as float literals: compared exactly
};

// Casting to double lets int, bool and float members share one comparison. A float member holding
// 0.2f becomes the double of 0.2f, which equals the expected 0.2f literal promoted the same way
// but would not equal 0.2.
#define MEMBER(name) [](const AppSettings& s) { return static_cast<double>(s.name); }

// recordDefaultsV2 and a schema version keep the migrations out of cases that are not about them.
juce::String withMarkers(const juce::String& members)
{
    // For example, withMarkers("\"uiScale\": 250") gives {"recordDefaultsV2": true,
    // "settingsSchemaVersion": 1, "uiScale": 250}.
    return "{\"recordDefaultsV2\": true, \"settingsSchemaVersion\": 1, " + members + "}";
}

std::unique_ptr<AppSettings> loadFrom(const juce::File& folder, ShortcutManager& table)
{
    // Constructing AppSettings is the whole load: the tests read members and the file straight
    // after it, with no further call.
    return std::make_unique<AppSettings>(folder, table);
}
} // namespace

// Values are clamped rather than wrapped: uiScale 250 becomes 200 and 50 becomes 100, while 137
// stays as it is. Text such as "150" is parsed. pitchBendRange 12.9 is cut to 12, not rounded.
// keyAnalysisBars keeps 1, 8, 16 and 32 and turns each other listed value into 4.
TEST(AppSettingsTest, EveryNumberIsNormalisedOnLoad)
{
    // uiScalePlugin keeps -5 but lifts 0 and 20 to 100. The text "inf" is clamped like a large
    // number (followOffset 4.0), while "nan" counts as absent (gridOpacity 0.65).
    const NumberCase cases[] = {
        {R"("uiScale": 250)", MEMBER(uiScale), 200},
        {R"("uiScale": 50)", MEMBER(uiScale), 100},
        {R"("uiScale": 137)", MEMBER(uiScale), 137},
        {R"("uiScale": null)", MEMBER(uiScale), 100},
        {R"("uiScale": "150")", MEMBER(uiScale), 150},
        {R"("uiScale": 1e300)", MEMBER(uiScale), 200},
        {R"("uiScale": -1e300)", MEMBER(uiScale), 100},
        {R"("uiScale": 4294967396)", MEMBER(uiScale), 200}, // would wrap to 100 as a plain cast
        {R"("uiScalePlugin": -5)", MEMBER(uiScalePlugin), -5},
        {R"("uiScalePlugin": 0)", MEMBER(uiScalePlugin), 100},
        {R"("uiScalePlugin": 20)", MEMBER(uiScalePlugin), 100},
        {R"("uiScalePlugin": 300)", MEMBER(uiScalePlugin), 200},
        {R"("pitchBendRange": 0)", MEMBER(pitchBendRange), 1},
        {R"("pitchBendRange": 200)", MEMBER(pitchBendRange), 96},
        {R"("pitchBendRange": 12.9)", MEMBER(pitchBendRange), 12},
        {R"("recordOffsetMs": -400)", MEMBER(recordOffsetMs), -150},
        {R"("recordOffsetMs": 151)", MEMBER(recordOffsetMs), 150},
        {R"("recordSimplifyMode": 3)", MEMBER(recordSimplifyMode), 2},
        {R"("recordSimplifyMode": -1)", MEMBER(recordSimplifyMode), 0},
        {R"("pluginHostingMode": 9)", MEMBER(pluginHostingMode), 2},
        {R"("keyboardLayout": -2)", MEMBER(keyboardLayout), 0},
        {R"("keyboardLayout": true)", MEMBER(keyboardLayout), 1},
        {R"("mixerPanelX": -2147483649)", MEMBER(mixerPanelX), -2147483648.0},
        {R"("followOffset": -0.5)", MEMBER(followOffset), 0.0},
        {R"("followOffset": 4.5)", MEMBER(followOffset), 4.0},
        {R"("followOffset": 2.125)", MEMBER(followOffset), 2.125},
        {R"("followOffset": "inf")", MEMBER(followOffset), 4.0},
        {R"("trackpadScrollSpeed": 0.5)", MEMBER(trackpadScrollSpeed), 1.0f},
        {R"("trackpadScrollSpeed": 7)", MEMBER(trackpadScrollSpeed), 5.0f},
        {R"("trackpadScrollSpeed": null)", MEMBER(trackpadScrollSpeed), 1.0f},
        {R"("recordSimplifyStrength": 1.5)", MEMBER(recordSimplifyStrength), 1.0f},
        {R"("recordSimplifyStrengthExpr": -0.5)", MEMBER(recordSimplifyStrengthExpr), 0.0f},
        {R"("recordSimplifyStrengthExpr": 0.2)", MEMBER(recordSimplifyStrengthExpr), 0.2f},
        {R"("cameraFollowSmoothing": 2)", MEMBER(cameraFollowSmoothing), 1.0f},
        {R"("cameraShakeAmount": -1)", MEMBER(cameraShakeAmount), 0.0f},
        {R"("brushSimplify": 0.01)", MEMBER(brushSimplify), 0.05f},
        {R"("brushSimplify": 1.01)", MEMBER(brushSimplify), 1.0f},
        {R"("gridOpacity": "0.25")", MEMBER(gridOpacity), 0.25f},
        {R"("gridOpacity": 1e-300)", MEMBER(gridOpacity), 0.0f},
        {R"("gridOpacity": "nan")", MEMBER(gridOpacity), 0.65f}, // not a number: as if absent
        {R"("keyAnalysisBars": 1)", MEMBER(keyAnalysisBars), 1},
        {R"("keyAnalysisBars": 8)", MEMBER(keyAnalysisBars), 8},
        {R"("keyAnalysisBars": 16)", MEMBER(keyAnalysisBars), 16},
        {R"("keyAnalysisBars": 32)", MEMBER(keyAnalysisBars), 32},
        {R"("keyAnalysisBars": 2)", MEMBER(keyAnalysisBars), 4},
        {R"("keyAnalysisBars": 0)", MEMBER(keyAnalysisBars), 4},
        {R"("keyAnalysisBars": -1)", MEMBER(keyAnalysisBars), 4},
        {R"("keyAnalysisBars": 64)", MEMBER(keyAnalysisBars), 4},
        {R"("keyAnalysisBars": 33)", MEMBER(keyAnalysisBars), 4},
        // JSON null is present, not absent: it converts to false, 0 or "".
        {R"("showQuickStartOnOpen": null)", MEMBER(showQuickStartOnOpen), 0},
        {R"("mixerPanelY": null)", MEMBER(mixerPanelY), 0},
        {R"("scanPanelSections": "3 panels")", MEMBER(scanPanelSections), 3},
        {R"("showWhatsNewOnStartup": "true")", MEMBER(showWhatsNewOnStartup), 1},
        {R"("showWhatsNewOnStartup": 0)", MEMBER(showWhatsNewOnStartup), 0},
        {R"("voicePolishPass": "no")", MEMBER(voicePolishPass), 0},
        {R"("pointTimeRail": {})", MEMBER(pointTimeRail), 1},
    };
    // Each case gets its own numbered folder, so no case reads a file left by an earlier one.
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        const auto folder = freshFolder(juce::String(index++));
        writeSettings(folder, withMarkers(c.json));
        // A fresh table for each case, since loading also feeds the file's shortcuts into it.
        ShortcutManager table;
        const auto settings = loadFrom(folder, table);
        EXPECT_EQ(c.member(*settings), c.expected);
    }
}

// A file without keys and a file whose JSON is not an object give the same values.
// trackpadScrollSpeed comes out 3.0 here but 4.0 when there is no usable file, so a missing key
// and a missing file give different values.
TEST(AppSettingsTest, AbsentKeysTakeTheirIfAbsentValues)
{
    // "{}" and a JSON value that is not an object are read alike; both migrations run.
    for (const auto* text : {"{}", "[1, 2, {\"uiScale\": 150}]"})
    {
        SCOPED_TRACE(text);
        const auto folder = freshFolder(text[0] == '{' ? "object" : "array");
        writeSettings(folder, text);
        ShortcutManager table;
        const auto settings = loadFrom(folder, table);
        EXPECT_EQ(settings->trackpadScrollSpeed, 3.0f);
        // Version 1, not 0: the file carried no version, so the schema migration ran and set it.
        EXPECT_EQ(settings->settingsSchemaVersion, 1);
        EXPECT_FALSE(settings->useSoftwareRenderer);
        EXPECT_EQ(settings->uiScale, 100);
        EXPECT_EQ(settings->uiScalePlugin, -1);
        EXPECT_EQ(settings->mixerPanelX, -1);
        EXPECT_TRUE(settings->showQuickStartOnOpen);
        EXPECT_TRUE(settings->recordCaptureLFOs);
        EXPECT_EQ(settings->gridOpacity, 0.65f);
        EXPECT_TRUE(isSessionId(settings->sessionId));
        // The generated sessionId is found in the file, so the load wrote the file back.
        EXPECT_TRUE(readBytes(settings->getFile()).find(settings->sessionId.toStdString()) !=
                    std::string::npos);
    }
}

// Here, unlike a parsable file without keys, the schema stays 0 and trackpadScrollSpeed is 4.0.
// "nul" and "-" begin like valid JSON but still fail to parse.
TEST(AppSettingsTest, NoFileAndUnparsableFilesGiveTheNoFileValues)
{
    for (const auto* text : {"", "   \n", "{\"uiScale\": 150", "not json", "nul", "-", "{\"a\": [1,}"})
    {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        // Each folder is named after the hex hash of its text, so the cases do not share a file.
        const auto folder = freshFolder(juce::String::toHexString(juce::String(text).hashCode()));
        // The empty case writes nothing, so it checks a folder with no settings.json at all.
        if (*text != 0)
            writeSettings(folder, text);
        ShortcutManager table;
        const auto settings = loadFrom(folder, table);
        EXPECT_EQ(settings->trackpadScrollSpeed, 4.0f);
        EXPECT_EQ(settings->settingsSchemaVersion, 0);
        EXPECT_EQ(settings->uiScale, 100);
        EXPECT_TRUE(isSessionId(settings->sessionId));

        // The file is replaced with those values and the new sessionId.
        const auto written = juce::JSON::parse(settings->getFile());
        EXPECT_EQ(written["sessionId"].toString(), settings->sessionId);
        EXPECT_EQ(static_cast<int>(written["settingsSchemaVersion"]), 0);
        EXPECT_EQ(static_cast<double>(written["trackpadScrollSpeed"]), 4.0);
    }
}

// The two migrations are separate. A recordDefaultsV2 that does not read as true (false, "off" or
// absent) resets mode, strength and expression strength to 0, 1.0 and 0.75. A schema version that
// is missing or at most 0 turns useSoftwareRenderer off and sets the version to 1, while versions
// 1 and 4 are kept.
TEST(AppSettingsTest, BothMigrationsRunOnlyForOldFiles)
{
    struct Case
    {
        const char* json;
        int mode;
        float strength, expr;
        bool software;
        int schema;
    };
    // The schema cases carry no recordDefaultsV2, so their recording values are the reset ones as
    // well.
    const Case cases[] = {
        // No marker: the recording settings go back to their defaults whatever the file says.
        {R"({"recordSimplifyMode": 2, "recordSimplifyStrength": 0.2, "recordSimplifyStrengthExpr": 0.1})", 0,
         1.0f, 0.75f, false, 1},
        {R"({"recordDefaultsV2": false, "recordSimplifyMode": 2, "recordSimplifyStrength": 0.2})", 0, 1.0f,
         0.75f, false, 1},
        {R"({"recordDefaultsV2": "off", "recordSimplifyMode": 1})", 0, 1.0f, 0.75f, false, 1},
        {R"({"recordDefaultsV2": true, "recordSimplifyMode": 2, "recordSimplifyStrength": 0.2,
             "recordSimplifyStrengthExpr": 0.1})",
         2, 0.2f, 0.1f, false, 1},
        // Schema 0 or below, or none: software rendering is switched off once.
        {R"({"settingsSchemaVersion": 1, "useSoftwareRenderer": true})", 0, 1.0f, 0.75f, true, 1},
        {R"({"settingsSchemaVersion": 4, "useSoftwareRenderer": true})", 0, 1.0f, 0.75f, true, 4},
        {R"({"settingsSchemaVersion": 0, "useSoftwareRenderer": true})", 0, 1.0f, 0.75f, false, 1},
        {R"({"settingsSchemaVersion": -3, "useSoftwareRenderer": true})", 0, 1.0f, 0.75f, false, 1},
        {R"({"useSoftwareRenderer": true})", 0, 1.0f, 0.75f, false, 1},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        const auto folder = freshFolder(juce::String(index++));
        writeSettings(folder, c.json);
        ShortcutManager table;
        const auto s = loadFrom(folder, table);
        EXPECT_EQ(s->recordSimplifyMode, c.mode);
        EXPECT_EQ(s->recordSimplifyStrength, c.strength);
        EXPECT_EQ(s->recordSimplifyStrengthExpr, c.expr);
        EXPECT_EQ(s->useSoftwareRenderer, c.software);
        EXPECT_EQ(s->settingsSchemaVersion, c.schema);
    }
}

// Folder lists keep only entries that name an existing directory, in file order. The vanished
// path, the empty text, the plain file and the number 5 are dropped, and the repeated scanB stays.
// seenNewsIds turns 7 into "7" and null into "", then drops later repeats compared
// case-sensitively, so "a" and "A" both stay.
TEST(AppSettingsTest, ListsKeepOnlyExistingFoldersAndFirstOccurrences)
{
    const auto folder = freshFolder();
    const auto scanA = folder.getChildFile("scan A");
    const auto scanB = folder.getChildFile("scanB");
    ASSERT_TRUE(scanA.createDirectory());
    ASSERT_TRUE(scanB.createDirectory());
    const auto vanished = folder.getChildFile("vanished").getFullPathName();
    const auto aFile = folder.getChildFile("settings.json").getFullPathName(); // a file, not a folder

    // Built as an object and then serialised, so the JSON writer escapes the folder's full paths
    // whatever characters they hold.
    auto* root = new juce::DynamicObject();
    root->setProperty("customScanPaths",
                      juce::Array<juce::var>{scanB.getFullPathName(), vanished, scanA.getFullPathName(), "",
                                             aFile, scanB.getFullPathName(), 5});
    root->setProperty("seenNewsIds", juce::Array<juce::var>{"a", "a", "A", 7, "7", juce::var()});
    writeSettings(folder, juce::JSON::toString(juce::var(root)));

    ShortcutManager table;
    const auto s = loadFrom(folder, table);
    ASSERT_EQ(s->customScanPaths.size(), 3);
    EXPECT_EQ(s->customScanPaths[0], scanB);
    EXPECT_EQ(s->customScanPaths[1], scanA);
    EXPECT_EQ(s->customScanPaths[2], scanB);
    EXPECT_EQ(s->seenNewsIds, juce::StringArray({"a", "A", "7", ""}));

    // The vanished folder is gone from the file as well.
    EXPECT_EQ(readBytes(s->getFile()).find("vanished"), std::string::npos);
}

// A list key holding text or an object, and a map key holding an array or text, is ignored rather
// than converted, so each member stays empty.
TEST(AppSettingsTest, ListsAndMapsOfTheWrongTypeStayEmpty)
{
    const auto folder = freshFolder();
    writeSettings(folder, R"({"customScanPaths": "/", "seenNewsIds": {"a": 1}, "themeGridOpacity": [0.5],
                              "themeGridTone": "A"})");
    ShortcutManager table;
    const auto s = loadFrom(folder, table);
    EXPECT_TRUE(s->customScanPaths.isEmpty());
    EXPECT_TRUE(s->seenNewsIds.isEmpty());
    EXPECT_TRUE(s->themeGridOpacity.empty());
    EXPECT_TRUE(s->themeGridTone.empty());
}

// Opacities are clamped to 0..1 and tones to -1..1. The text "0.25" is parsed, and an entry
// without a number is dropped. Keys are ordered by code point, so "B" (U+0042) comes before "a"
// and U+00E9 comes last.
TEST(AppSettingsTest, ThemeMapsAreClampedAndOrderedByCodePoint)
{
    const auto folder = freshFolder();
    writeSettings(folder, R"({"themeGridOpacity": {"b": 2, "a": -1, "B": 0.5, "\u00e9": "0.25", "n": "nan"},
                              "themeGridTone": {"A": -3, "Z": 3, "m": -0.5}})");
    ShortcutManager table;
    const auto s = loadFrom(folder, table);

    const std::vector<std::pair<juce::String, float>> opacity(s->themeGridOpacity.begin(),
                                                              s->themeGridOpacity.end());
    const std::vector<std::pair<juce::String, float>> expectedOpacity{
        {"B", 0.5f}, {"a", 0.0f}, {"b", 1.0f}, {juce::String::charToString(0xe9), 0.25f}};
    EXPECT_EQ(opacity, expectedOpacity); // "n" held no number and is left out

    const std::vector<std::pair<juce::String, float>> tone(s->themeGridTone.begin(), s->themeGridTone.end());
    const std::vector<std::pair<juce::String, float>> expectedTone{{"A", -1.0f}, {"Z", 1.0f}, {"m", -0.5f}};
    EXPECT_EQ(tone, expectedTone);

    // The written map shows whole numbers with ".0" and keeps the same key order.
    EXPECT_NE(readBytes(s->getFile()).find(R"("themeGridTone": {"A": -1.0, "Z": 1.0, "m": -0.5})"),
              std::string::npos);
}

// Text members take a number's text form, so 2.5 becomes "2.5" and sessionId 12 becomes "12".
// Folder members take any non-empty path without checking that it exists.
TEST(AppSettingsTest, TextsAndFoldersAreTakenAsTheyAre)
{
    const auto folder = freshFolder();
    writeSettings(folder, R"({"lastSeenWhatsNewVersion": 2.5, "defaultMidiDirectory": "/no/such/dir",
                              "lastBrowseDirectory": "", "sessionId": 12})");
    ShortcutManager table;
    const auto s = loadFrom(folder, table);
    EXPECT_EQ(s->lastSeenWhatsNewVersion, "2.5");
    EXPECT_EQ(s->defaultMidiDirectory, juce::File("/no/such/dir")); // no existence check
    EXPECT_EQ(s->lastBrowseDirectory, juce::File());                // empty text: not set
    EXPECT_EQ(s->sessionId, "12");
}

// Only known keys survive the rewrite, and names are matched case-sensitively: "UISCALE" is
// dropped as unknown even though it differs from uiScale only in case.
TEST(AppSettingsTest, KeysOfOtherNamesAreDroppedOnTheNextWrite)
{
    const auto folder = freshFolder();
    writeSettings(folder, R"({"uiScale": 150, "someoneElsesKey": {"x": 1}, "UISCALE": 3})");
    ShortcutManager table;
    const auto s = loadFrom(folder, table);
    EXPECT_EQ(s->uiScale, 150);
    const auto written = readBytes(s->getFile());
    EXPECT_NE(written.find("\"uiScale\": 150"), std::string::npos);
    EXPECT_EQ(written.find("someoneElsesKey"), std::string::npos);
    EXPECT_EQ(written.find("UISCALE"), std::string::npos);
}

// Loading passes the "shortcuts" and "modifiers" objects to the supplied table, and the rewrite
// takes them back from it. "X" is stored lowered as 'x', and "alt" becomes modifier 1. The match
// ends in the root's closing brace, which shows that modifiers is the last member written.
TEST(AppSettingsTest, ShortcutsAndModifiersInTheFileReachTheTable)
{
    const auto folder = freshFolder();
    writeSettings(folder,
                  R"({"shortcuts": {"toolCut": {"key": "X"}}, "modifiers": {"highlightSelect": "alt"}})");
    ShortcutManager table;
    const auto s = loadFrom(folder, table);
    EXPECT_EQ(table.bindings.at(ShortcutAction::toolCut).key, 'x');
    EXPECT_EQ(table.modifierBindings.at(ModifierAction::highlightSelect).modifier, 1);
    const auto written = readBytes(s->getFile());
    EXPECT_NE(
        written.find(R"("shortcuts": {"toolCut": {"key": "x"}}, "modifiers": {"highlightSelect": "alt"}})"),
        std::string::npos);
}

// All 64 calls must pass isSessionId and differ from one another. addIfNotAlreadyThere skips
// repeats, so the count reaches 64 only when none repeat.
TEST(AppSettingsTest, SessionIdsAreRandomVersion4Uuids)
{
    juce::StringArray ids;
    for (int i = 0; i < 64; ++i)
    {
        const auto id = AppSettings::makeSessionId();
        EXPECT_TRUE(isSessionId(id)) << id;
        ids.addIfNotAlreadyThere(id);
    }
    EXPECT_EQ(ids.size(), 64);
}

// A non-empty sessionId means the load writes nothing. uiScale 999 is clamped to 200 in memory
// only, the bytes and modification time stay the same, and no other file appears in the folder.
TEST(AppSettingsTest, AFileWithASessionIdIsNeverWritten)
{
    const auto folder = freshFolder();
    const juce::String text = "{\n  \"sessionId\": \"abc\",\n  \"uiScale\": 999, \"other\": 1\n}\n";
    writeSettings(folder, text);
    // Compared after loading as a second sign that nothing was written.
    const auto before = folder.getChildFile("settings.json").getLastModificationTime();

    ShortcutManager table;
    const auto s = loadFrom(folder, table);
    EXPECT_EQ(s->sessionId, "abc");
    EXPECT_EQ(s->uiScale, 200);
    EXPECT_EQ(readBytes(s->getFile()), text.toStdString());
    EXPECT_EQ(s->getFile().getLastModificationTime(), before);
    EXPECT_EQ(listFolder(folder), juce::StringArray("settings.json"));
}

// An empty sessionId counts as none: a new one is made and the file is rewritten with it, keeping
// uiScale 120.
TEST(AppSettingsTest, AnEmptySessionIdIsReplacedAndWritten)
{
    const auto folder = freshFolder();
    writeSettings(folder, R"({"sessionId": "", "uiScale": 120})");
    ShortcutManager table;
    const auto s = loadFrom(folder, table);
    EXPECT_TRUE(isSessionId(s->sessionId));
    const auto written = juce::JSON::parse(s->getFile());
    EXPECT_EQ(written["sessionId"].toString(), s->sessionId);
    EXPECT_EQ(static_cast<int>(written["uiScale"]), 120);
}

// The constructor creates the missing folder and its missing parents, then writes the file with
// the new sessionId.
TEST(AppSettingsTest, AMissingFolderIsCreatedWithItsParents)
{
    const auto folder = freshFolder().getChildFile("deeper/Tonquill");
    ShortcutManager table;
    const auto s = loadFrom(folder, table);
    EXPECT_TRUE(folder.isDirectory());
    EXPECT_EQ(juce::JSON::parse(s->getFile())["sessionId"].toString(), s->sessionId);
}

TEST(AppSettingsTest, TheProcessStoreLivesInTheUsersApplicationDataFolder)
{
    // The test program's HOME is private to the run, so this is never the real user's file.
    const auto expected =
        juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("Tonquill");
    // Stops before getInstance unless the data folder lies inside the test environment's folder.
    ASSERT_TRUE(expected.getFullPathName().startsWith(juce::String(TestEnvironment::folder())));

    // getInstance returns one shared object per process, built on the application data folder
    // rather than a folder passed in.
    auto& settings = AppSettings::getInstance();
    EXPECT_EQ(&settings, &AppSettings::getInstance());
    EXPECT_EQ(settings.getFolder(), expected);
    EXPECT_TRUE(isSessionId(settings.sessionId));
    EXPECT_EQ(juce::JSON::parse(expected.getChildFile("settings.json"))["sessionId"].toString(),
              settings.sessionId);
}
