#include "settings/AppSettings.h"
#include "settings/SettingsKeys.h"

#include <optional>
#include <random>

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
    SettingsKeys::setNoFileValues(*this);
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

    const auto* object = json->getDynamicObject(); // null when the value is not an object: no keys
    SettingsKeys::read(*this, object);
    const auto get = [object](const char* key)
    { return object != nullptr ? object->getProperty(key) : juce::var(); };
    shortcutTable.readShortcuts(get("shortcuts"));
    shortcutTable.readModifiers(get("modifiers"));
}

juce::String AppSettings::toJson() const
{
    juce::DynamicObject::Ptr root(new juce::DynamicObject());
    SettingsKeys::write(*this, *root);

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
