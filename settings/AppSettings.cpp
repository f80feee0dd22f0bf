#include "settings/AppSettings.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string_view>
#include <type_traits>
#include <variant>

namespace
{
// JUCE's parser recurses once for every '{' or '[' it enters, taking about 160 bytes of stack each
// (more in sanitizer builds). Real settings files hold a few dozen brackets.
constexpr int maxOpeningBrackets = 1000;

/** Whether JUCE's parser can be given `text` safely. Text that ends in a '-' (whitespace aside)
    makes it read past the terminator, and the number of brackets bounds its recursion depth.
    Neither limit is reached by a file that is valid JSON of sensible size. */
bool isSafeToParse(const juce::String& text)
{
    if (text.trimEnd().endsWithChar('-'))
        return false;
    int openingBrackets = 0;
    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if ((c == '{' || c == '[') && ++openingBrackets > maxOpeningBrackets)
            return false;
    }
    return true;
}

/** The JSON value that `text` holds, or nothing when it is not JSON (an empty text included).
    JUCE's JSON::parse reads only an object or an array at the top; a file holding any other value
    (7, true, "x", null) is still valid JSON and reads as an object without members. */
std::optional<juce::var> parseJson(const juce::String& text)
{
    if (!isSafeToParse(text))
        return std::nullopt;
    juce::var value;
    if (juce::JSON::parse(text, value).wasOk() && !value.isVoid())
        return value;
    value = juce::JSON::fromString(text);
    // fromString gives the same void for null as for a syntax error; null is told apart by its text.
    if (!value.isVoid() || text.trimStart().startsWith("null"))
        return value;
    return std::nullopt;
}

/** Reads every byte of a file; false when it cannot be opened or a read fails. */
bool readWholeFile(const juce::File& file, juce::MemoryBlock& bytes)
{
    juce::FileInputStream in(file);
    if (in.failedToOpen())
        return false;
    juce::MemoryOutputStream out(bytes, false);
    out.writeFromInputStream(in, -1);
    return in.getStatus().wasOk();
}

/** Replaces `target` with `bytes` through a hidden temporary file in the same folder, so that a
    reader sees either the old or the new file. The temporary file is moved over the target only
    when all of it reached the disk: a short write must not truncate the user's file. */
bool replaceFile(const juce::File& target, const void* data, size_t size)
{
    const juce::TemporaryFile temporary(target, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out(temporary.getFile());
        if (out.failedToOpen())
            return false;
        out.write(data, size);
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    if (temporary.getFile().getSize() != static_cast<juce::int64>(size))
        return false;
    return temporary.overwriteTargetFileWithTemporary();
}

// Conversions from the file's values. Numbers that do not fit an int saturate rather than wrap.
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

/** The value clamped to [low, high]; a value that is not a number at all gives `fallback`. */
double toClampedDouble(const juce::var& value, double low, double high, double fallback)
{
    const auto number = static_cast<double>(value);
    if (std::isnan(number))
        return fallback;
    return juce::jlimit(low, high, number);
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

    constexpr bool contains(double number) const
    {
        return (keepsNegative && number < 0) || (number >= low && number <= high);
    }

    int clamp(int number) const
    {
        if (keepsNegative && number < 0)
            return number;
        return static_cast<int>(juce::jlimit(low, high, static_cast<double>(number)));
    }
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
            s.*member = range.clamp(toInt(*value));
        else // a value that is not a number reads as if absent
            s.*member = static_cast<T>(toClampedDouble(*value, range.low, range.high, ifAbsent));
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
                    map[property.name.toString()] =
                        static_cast<float>(juce::jlimit(range.low, range.high, number));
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

/** Gives every plain key its value for no file. */
void setNoFileValues(AppSettings& s)
{
    for (const auto& key : keys)
        std::visit(
            [&s](const auto& rule)
            {
                if constexpr (requires { rule.noFile; })
                    s.*rule.member = rule.noFile;
            },
            key.rule);
}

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

AppSettings& AppSettings::getInstance()
{
    static AppSettings instance(
        juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("Tonquill"));
    return instance;
}

AppSettings::AppSettings(const juce::File& settingsFolder, ShortcutManager& shortcuts)
    : folder(settingsFolder), shortcutTable(shortcuts)
{
    setNoFileValues(*this);
    load();
    if (sessionId.isEmpty())
    {
        sessionId = makeSessionId();
        if (fileMayBeReplaced)
            save();
    }
}

juce::String AppSettings::makeSessionId()
{
    // juce::Random keeps 48 bits of state, too few for an identifier that should be unique among all
    // installations; the system's entropy source is used when there is one.
    uint8_t bytes[16];
    try
    {
        std::random_device device;
        for (size_t i = 0; i < sizeof(bytes); i += 4)
        {
            const auto word = device();
            for (size_t b = 0; b < 4; ++b)
                bytes[i + b] = static_cast<uint8_t>(word >> (8 * b));
        }
    }
    catch (const std::exception&)
    {
        juce::Random random;
        for (auto& byte : bytes)
            byte = static_cast<uint8_t>(random.nextInt(256));
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    return juce::String::toHexString(bytes, 16, 0);
}

void AppSettings::load()
{
    folder.createDirectory();
    const auto file = getFile();
    if (!file.existsAsFile())
        return;

    juce::MemoryBlock bytes;
    if (!readWholeFile(file, bytes))
    {
        // Its content was never seen: replacing it could destroy the user's settings.
        fileMayBeReplaced = false;
        return;
    }

    const auto text = juce::String::createStringFromData(bytes.getData(), static_cast<int>(bytes.getSize()));
    const auto json = parseJson(text);
    if (!json)
    {
        // Replaced by defaults below, but a hand edit gone wrong stays recoverable beside it.
        if (bytes.getSize() > 0 && !keepInvalidCopy(bytes))
            fileMayBeReplaced = false;
        return;
    }

    auto* object = json->getDynamicObject(); // null when the value is not an object: no keys
    const auto valueOf = [object](const char* key)
    { return object != nullptr ? object->getProperties().getVarPointer(key) : nullptr; };

    for (const auto& key : keys)
        std::visit([&](const auto& rule) { rule.read(*this, valueOf(key.name)); }, key.rule);
    migrate(*this, valueOf("recordDefaultsV2"));

    shortcutTable.readShortcuts(valueOrVoid(valueOf("shortcuts")));
    shortcutTable.readModifiers(valueOrVoid(valueOf("modifiers")));
}

juce::String AppSettings::toJson() const
{
    juce::DynamicObject::Ptr root(new juce::DynamicObject());
    for (const auto& key : keys)
    {
        const auto value = std::visit([this](const auto& rule) { return rule.write(*this); }, key.rule);
        if (!value.isVoid())
            root->setProperty(key.name, value);
    }

    const auto shortcuts = shortcutTable.writeShortcuts();
    if (!shortcuts->getProperties().isEmpty())
        root->setProperty("shortcuts", shortcuts.get());
    const auto modifiers = shortcutTable.writeModifiers();
    if (!modifiers->getProperties().isEmpty())
        root->setProperty("modifiers", modifiers.get());

    juce::MemoryOutputStream stream;
    juce::JSON::writeToStream(stream, root.get(), true, 15);
    return stream.toUTF8();
}

void AppSettings::save() const
{
    const auto text = toJson();
    folder.createDirectory();
    replaceFile(getFile(), text.toRawUTF8(), text.getNumBytesAsUTF8());
}

bool AppSettings::keepInvalidCopy(const juce::MemoryBlock& bytes) const
{
    return replaceFile(folder.getChildFile("settings.json.invalid"), bytes.getData(), bytes.getSize());
}
