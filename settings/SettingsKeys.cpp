#include "settings/SettingsKeys.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

namespace
{
/** A value of the file as an int. Numbers that do not fit an int saturate rather than wrap. */
int toInt(const juce::var& value)
{
    if (value.isDouble() || value.isInt64())
    {
        const auto number = static_cast<double>(value);
        if (std::isnan(number))
            return 0;
        return static_cast<int>(
            juce::jlimit(static_cast<double>(INT_MIN), static_cast<double>(INT_MAX), number));
    }
    return static_cast<int>(value);
}

/** A number for the JSON writer. JUCE 7's writer ignores its decimal-places argument and prints
    numbers below 1 with up to 20 decimals, so the value is moved to the nearest double that it
    prints with at most 15. */
juce::var jsonNumber(double value)
{
    const auto magnitude = std::abs(value);
    if (!std::isfinite(value) || magnitude >= 1.0 || magnitude <= 1.0e-5)
        return value; // the writer already stays within 15 decimals here

    for (int places = 15; places > 0; --places)
    {
        // The text the writer would give with `places` decimals, trailing zeros removed.
        auto text = juce::String(value, places);
        text = text.trimCharactersAtEnd("0");
        if (text.endsWithChar('.'))
            text << '0';

        const auto rounded = text.getDoubleValue();
        for (const auto candidate : {rounded, std::nextafter(rounded, 2.0), std::nextafter(rounded, -2.0)})
            if (juce::var(candidate).toString() == text)
                return candidate;
    }
    return value;
}

juce::var jsonNumber(float value)
{
    return jsonNumber(static_cast<double>(value));
}

juce::var pathText(const juce::File& file)
{
    return file.getFullPathName();
}

/** The value of a key of the file, JSON null included, or void when the file lacks the key. */
const juce::var& valueOrVoid(const juce::var* value)
{
    static const juce::var none;
    return value != nullptr ? *value : none;
}

// How each kind of key is read and written. `read` gets the key's value in the file, or null when
// the file lacks the key (JSON null is a value: it reads as false, 0 or ""). `write` gives the value
// to write, or void to leave the key out.

/** The numbers a key may hold: a number read is clamped into [low, high]. */
struct Range
{
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
    bool keepsNegative = false; // a negative number means "not set" and is kept as it is

    constexpr double clamp(double number) const
    {
        return keepsNegative && number < 0 ? number : std::clamp(number, low, high);
    }
    constexpr bool contains(double number) const { return clamp(number) == number; }
};

constexpr Range between(double low, double high)
{
    return {low, high};
}

constexpr Range negativeOrBetween(double low, double high)
{
    return {low, high, true};
}

struct Flag
{
    bool AppSettings::*member;
    bool noFile, ifAbsent;

    void read(AppSettings& s, const juce::var* value) const
    {
        s.*member = value != nullptr ? static_cast<bool>(*value) : ifAbsent;
    }
    juce::var write(const AppSettings& s) const { return s.*member; }
};

template <typename T> // int, float or double
struct Number
{
    T AppSettings::*member;
    T noFile, ifAbsent;
    Range range;

    void read(AppSettings& s, const juce::var* value) const
    {
        if (value == nullptr)
            s.*member = ifAbsent;
        else if constexpr (std::is_integral_v<T>)
            s.*member = static_cast<T>(range.clamp(toInt(*value)));
        else
        {
            // A value that is not a number reads as if absent.
            const auto number = static_cast<double>(*value);
            s.*member = std::isnan(number) ? ifAbsent : static_cast<T>(range.clamp(number));
        }
    }
    juce::var write(const AppSettings& s) const
    {
        if constexpr (std::is_integral_v<T>)
            return s.*member;
        else
            return jsonNumber(s.*member);
    }
};

struct Text
{
    juce::String AppSettings::*member;
    const char* noFile;
    const char* ifAbsent;

    void read(AppSettings& s, const juce::var* value) const
    {
        s.*member = value != nullptr ? value->toString() : juce::String(ifAbsent);
    }
    juce::var write(const AppSettings& s) const { return s.*member; }
};

/** A folder's full path. An empty or missing path leaves the member as it was; an unset folder is
    not written. The folder need not exist. */
struct Folder
{
    juce::File AppSettings::*member;

    void read(AppSettings& s, const juce::var* value) const
    {
        const auto path = valueOrVoid(value).toString();
        if (path.isNotEmpty())
            s.*member = juce::File(path);
    }
    juce::var write(const AppSettings& s) const
    {
        return s.*member != juce::File() ? pathText(s.*member) : juce::var();
    }
};

/** An object of numbers by name (a theme's, say), each clamped to its range. A member that is not a
    number is left out, as if it were missing; anything but an object reads as no entries. */
struct FloatMap
{
    std::map<juce::String, float> AppSettings::*member;
    Range range;

    void read(AppSettings& s, const juce::var* value) const
    {
        auto& map = s.*member;
        map.clear();
        if (auto* object = valueOrVoid(value).getDynamicObject())
            for (const auto& property : object->getProperties())
            {
                const auto number = static_cast<double>(property.value);
                if (!std::isnan(number))
                    map[property.name.toString()] = static_cast<float>(range.clamp(number));
            }
    }
    juce::var write(const AppSettings& s) const
    {
        juce::DynamicObject::Ptr object(new juce::DynamicObject());
        for (const auto& [name, number] : s.*member)
            object->setProperty(name, jsonNumber(number));
        return object.get();
    }
};

/** A key with rules of its own, read and written by the named functions below. */
struct Special
{
    void (*read)(AppSettings&, const juce::var* value);
    juce::var (*write)(const AppSettings&);
};

struct Key
{
    const char* name;
    std::variant<Flag, Number<int>, Number<float>, Number<double>, Text, Folder, FloatMap, Special> rule;
};

// A member and its key, which has the member's name.
#define MEMBER(name) #name, &AppSettings::name

constexpr Key plain(const char* name, bool AppSettings::*member, bool noFile, bool ifAbsent)
{
    return {name, Flag{member, noFile, ifAbsent}};
}

template <typename T>
requires std::is_same_v<T, int> || std::is_floating_point_v<T>
constexpr Key plain(const char* name, T AppSettings::*member, std::type_identity_t<T> noFile,
                    std::type_identity_t<T> ifAbsent, Range range = {})
{
    return {name, Number<T>{member, noFile, ifAbsent, range}};
}

constexpr Key plain(const char* name, juce::String AppSettings::*member, const char* noFile,
                    const char* ifAbsent)
{
    return {name, Text{member, noFile, ifAbsent}};
}

constexpr Key folder(const char* name, juce::File AppSettings::*member)
{
    return {name, Folder{member}};
}

constexpr Key floatMap(const char* name, std::map<juce::String, float> AppSettings::*member, Range range)
{
    return {name, FloatMap{member, range}};
}

constexpr Key special(const char* name, void (*read)(AppSettings&, const juce::var*),
                      juce::var (*write)(const AppSettings&))
{
    return {name, Special{read, write}};
}

// The keys with rules of their own.

/** Folders that no longer exist are dropped; one listed twice stays twice. */
void readScanPaths(AppSettings& s, const juce::var* value)
{
    s.customScanPaths.clear();
    if (const auto* paths = valueOrVoid(value).getArray())
        for (const auto& path : *paths)
        {
            const juce::File directory(path.toString());
            if (directory.isDirectory())
                s.customScanPaths.add(directory);
        }
}

juce::var writeScanPaths(const AppSettings& s)
{
    juce::Array<juce::var> paths;
    for (const auto& path : s.customScanPaths)
        paths.add(pathText(path));
    return paths;
}

/** Every entry as text, each once: the first occurrence keeps its place. */
void readNewsIds(AppSettings& s, const juce::var* value)
{
    s.seenNewsIds.clear();
    if (const auto* ids = valueOrVoid(value).getArray())
        for (const auto& id : *ids)
            s.seenNewsIds.addIfNotAlreadyThere(id.toString());
}

juce::var writeNewsIds(const AppSettings& s)
{
    juce::Array<juce::var> ids;
    for (const auto& id : s.seenNewsIds)
        ids.add(id);
    return ids;
}

/** Taken as it is, whatever its form; an empty one is replaced on construction and is not written. */
void readSessionId(AppSettings& s, const juce::var* value)
{
    s.sessionId = valueOrVoid(value).toString();
}

juce::var writeSessionId(const AppSettings& s)
{
    return s.sessionId.isNotEmpty() ? juce::var(s.sessionId) : juce::var();
}

/** One of the bar counts the key analysis offers; any other number reads as if absent. */
void readKeyAnalysisBars(AppSettings& s, const juce::var* value)
{
    constexpr int ifAbsent = 4;
    const auto bars = value != nullptr ? toInt(*value) : ifAbsent;
    s.keyAnalysisBars = (bars == 1 || bars == 4 || bars == 8 || bars == 16 || bars == 32) ? bars : ifAbsent;
}

juce::var writeKeyAnalysisBars(const AppSettings& s)
{
    return s.keyAnalysisBars;
}

/** recordDefaultsV2 has no member: every file we write carries it, and migrate() reads it. */
void readByMigration(AppSettings&, const juce::var*) {}

juce::var writeRecordDefaultsV2(const AppSettings&)
{
    return true;
}

// Every key of the file but the shortcut table's, in the order they are written. A plain key gives
// its member (named as the key), its value when there is no file, its value when the file lacks it
// and, for a number, the range a value read is brought into.
// clang-format off
constexpr Key keys[] = {
    special("customScanPaths", readScanPaths, writeScanPaths),
    special("seenNewsIds", readNewsIds, writeNewsIds),
    //    member                               no file  if absent  range
    plain(MEMBER(lastSeenWhatsNewVersion),    "",      ""),
    plain(MEMBER(showWhatsNewOnStartup),      true,    true),
    folder(MEMBER(defaultMidiDirectory)),
    special("sessionId", readSessionId, writeSessionId),
    plain(MEMBER(showQuickStartOnOpen),       true,    true),
    plain(MEMBER(rightClickMode),             0,       0),
    plain(MEMBER(uiScale),                    100,     100,       between(100, 200)),
    plain(MEMBER(uiScalePlugin),              -1,      -1,        negativeOrBetween(100, 200)),
    plain(MEMBER(showSynthQuickStart),        true,    true),
    plain(MEMBER(showModeOnboarding),         true,    true),
    plain(MEMBER(realisticPianoKeys),         true,    true),
    plain(MEMBER(pointTimeRail),              false,   false),
    plain(MEMBER(scanOverlayOnTop),           false,   false),
    plain(MEMBER(scanPanelSections),          1,       1),
    plain(MEMBER(jiRootSource),               0,       0),
    plain(MEMBER(viewBeforeBarOne),           false,   false),
    plain(MEMBER(pitchBendRange),             48,      48,        between(1, 96)),
    plain(MEMBER(recordOffsetMs),             0,       0,         between(-150, 150)),
    plain(MEMBER(followOffset),               0.0,     0.0,       between(0.0, 4.0)),
    plain(MEMBER(trackpadScrollSpeed),        4.0f,    3.0f,      between(1.0, 5.0)),
    plain(MEMBER(autoExpandTimeline),         false,   false),
    plain(MEMBER(hideGhostsDuringPlayback),   false,   false),
    plain(MEMBER(mpeHighSampleRecording),     false,   false),
    plain(MEMBER(recordSimplifyMode),         0,       0,         between(0, 2)),
    plain(MEMBER(recordSimplifyStrength),     1.0f,    1.0f,      between(0.0, 1.0)),
    plain(MEMBER(recordSimplifyStrengthExpr), 0.75f,   0.75f,     between(0.0, 1.0)),
    plain(MEMBER(recordCaptureLFOs),          true,    true),
    plain(MEMBER(midiInputsChosen),           false,   false),
    plain(MEMBER(preserveFineTuning),         false,   false),
    plain(MEMBER(voicePolishPass),            true,    true),
    special("recordDefaultsV2", readByMigration, writeRecordDefaultsV2),
    plain(MEMBER(mixerPanelOpen),             true,    true),
    plain(MEMBER(synthOpensDetached),         true,    true),
    plain(MEMBER(mixerPanelX),                -1,      -1),
    plain(MEMBER(mixerPanelY),                -1,      -1),
    special("keyAnalysisBars", readKeyAnalysisBars, writeKeyAnalysisBars),
    plain(MEMBER(cameraFollowSmoothing),      0.5f,    0.5f,      between(0.0, 1.0)),
    plain(MEMBER(cameraRightClickFollow),     true,    true),
    plain(MEMBER(cameraShakeAmount),          0.0f,    0.0f,      between(0.0, 1.0)),
    plain(MEMBER(brushSimplify),              0.3f,    0.3f,      between(0.05, 1.0)),
    plain(MEMBER(recordCountIn),              true,    true),
    plain(MEMBER(brushSnapStart),             true,    true),
    plain(MEMBER(pianoKeyUserWidth),          0,       0),
    plain(MEMBER(synthSpaceLock),             false,   false),
    plain(MEMBER(gridOpacity),                0.65f,   0.65f,     between(0.0, 1.0)),
    floatMap(MEMBER(themeGridOpacity), between(0.0, 1.0)),
    floatMap(MEMBER(themeGridTone), between(-1.0, 1.0)),
    plain(MEMBER(pluginHostingMode),          0,       0,         between(0, 2)),
    plain(MEMBER(quickBarCollapsed),          false,   false),
    plain(MEMBER(keyboardLayout),             0,       0,         between(0, 2)),
    plain(MEMBER(useSoftwareRenderer),        false,   false),
    plain(MEMBER(settingsSchemaVersion),      0,       0),
    plain(MEMBER(detachedSynthOnTop),         true,    true),
    plain(MEMBER(usageTelemetryEnabled),      false,   false),
    folder(MEMBER(lastBrowseDirectory)),
};
// clang-format on
#undef MEMBER

// What is written for no file, or taken for a missing key, must read back as itself.
consteval bool plainValuesLieInTheirRanges()
{
    for (const auto& key : keys)
        if (!std::visit(
                [](const auto& rule)
                {
                    if constexpr (requires { rule.range.contains(rule.noFile); })
                        return rule.range.contains(rule.noFile) && rule.range.contains(rule.ifAbsent);
                    return true;
                },
                key.rule))
            return false;
    return true;
}
static_assert(plainValuesLieInTheirRanges());

/** Reads the named keys as if the file lacked them. */
void readAsAbsent(AppSettings& s, std::initializer_list<std::string_view> names)
{
    for (const auto& key : keys)
        if (std::find(names.begin(), names.end(), key.name) != names.end())
            std::visit([&s](const auto& rule) { rule.read(s, nullptr); }, key.rule);
}

/** Brings the values read from a file of an older version up to date. */
void migrate(AppSettings& s, const juce::var* recordDefaultsV2)
{
    // The recording defaults changed: a file written before then starts over with the new ones.
    if (recordDefaultsV2 == nullptr || !static_cast<bool>(*recordDefaultsV2))
        readAsAbsent(s, {"recordSimplifyMode", "recordSimplifyStrength", "recordSimplifyStrengthExpr"});

    // Schema 1 switched software rendering off once for everyone.
    if (s.settingsSchemaVersion <= 0)
    {
        s.useSoftwareRenderer = false;
        s.settingsSchemaVersion = 1;
    }
}
} // namespace

namespace SettingsKeys
{
void setNoFileValues(AppSettings& settings)
{
    for (const auto& key : keys)
        std::visit(
            [&settings](const auto& rule)
            {
                if constexpr (requires { rule.noFile; })
                    settings.*rule.member = rule.noFile;
            },
            key.rule);
}

void read(AppSettings& settings, const juce::DynamicObject* file)
{
    const auto valueOf = [file](const char* name)
    { return file != nullptr && file->hasProperty(name) ? &file->getProperty(name) : nullptr; };
    for (const auto& key : keys)
        std::visit([&](const auto& rule) { rule.read(settings, valueOf(key.name)); }, key.rule);
    migrate(settings, valueOf("recordDefaultsV2"));
}

void write(const AppSettings& settings, juce::DynamicObject& file)
{
    for (const auto& key : keys)
    {
        const auto value = std::visit([&](const auto& rule) { return rule.write(settings); }, key.rule);
        if (!value.isVoid())
            file.setProperty(key.name, value);
    }
}
} // namespace SettingsKeys
