#pragma once

#include "settings/ShortcutManager.h"

#include <juce_core/juce_core.h>
#include <map>

/** The settings the product family shares, kept in "settings.json". Every key of the file is read,
    normalised and written back, so that the file stays intact for the other products; this plug-in
    applies only uiScale. Members are named after their keys and declared in the order they are
    written. How each key is read and written, and the values of the plain keys when there is no
    file, are in the key table in SettingsKeys.cpp; the other members start as declared here. */
class AppSettings
{
public:
    /** The process's store, bound to the "Tonquill" folder of the user's application-data directory.
        Built on first use: loaded once and written once at most, when the file held no sessionId. */
    static AppSettings& getInstance();

    /** A store bound to `folder`: starts from the values used when there is no file, loads
        "settings.json" from the folder and, when no sessionId was found, makes one and writes the
        file back. The shortcut table read from and written to the file is `shortcuts`. */
    explicit AppSettings(const juce::File& folder,
                         ShortcutManager& shortcuts = ShortcutManager::getInstance());

    /** Fills the members from the settings file, normalising every value. */
    void load();

    /** Replaces the settings file with every member, through a hidden temporary file beside it. */
    void save() const;

    /** The JSON text that save() writes. */
    juce::String toJson() const;

    juce::File getFolder() const { return folder; }
    juce::File getFile() const { return folder.getChildFile("settings.json"); }

    /** A new random version-4 UUID as 32 lower-case hexadecimal digits. */
    static juce::String makeSessionId();

    juce::Array<juce::File> customScanPaths;
    juce::StringArray seenNewsIds;
    juce::String lastSeenWhatsNewVersion;
    bool showWhatsNewOnStartup;
    juce::File defaultMidiDirectory;
    juce::String sessionId;
    bool showQuickStartOnOpen;
    int rightClickMode;
    int uiScale;
    int uiScalePlugin;
    bool showSynthQuickStart;
    bool showModeOnboarding;
    bool realisticPianoKeys;
    bool pointTimeRail;
    bool scanOverlayOnTop;
    int scanPanelSections;
    int jiRootSource;
    bool viewBeforeBarOne;
    int pitchBendRange;
    int recordOffsetMs;
    double followOffset;
    float trackpadScrollSpeed;
    bool autoExpandTimeline;
    bool hideGhostsDuringPlayback;
    bool mpeHighSampleRecording;
    int recordSimplifyMode;
    float recordSimplifyStrength;
    float recordSimplifyStrengthExpr;
    bool recordCaptureLFOs;
    bool midiInputsChosen;
    bool preserveFineTuning;
    bool voicePolishPass;
    bool mixerPanelOpen;
    bool synthOpensDetached;
    int mixerPanelX;
    int mixerPanelY;
    int keyAnalysisBars = 4;
    float cameraFollowSmoothing;
    bool cameraRightClickFollow;
    float cameraShakeAmount;
    float brushSimplify;
    bool recordCountIn;
    bool brushSnapStart;
    int pianoKeyUserWidth;
    bool synthSpaceLock;
    float gridOpacity;
    std::map<juce::String, float> themeGridOpacity;
    std::map<juce::String, float> themeGridTone;
    int pluginHostingMode;
    bool quickBarCollapsed;
    int keyboardLayout;
    bool useSoftwareRenderer;
    int settingsSchemaVersion;
    bool detachedSynthOnTop;
    bool usageTelemetryEnabled;
    juce::File lastBrowseDirectory;

private:
    /** Copies the bytes of a settings file that could not be parsed to "settings.json.invalid". */
    bool keepInvalidCopy(const juce::MemoryBlock& bytes) const;

    juce::File folder;
    ShortcutManager& shortcutTable;

    // Whether construction may write the file: not when it could not be read (its content was never
    // seen), nor when it could not be parsed and no copy of it could be kept.
    bool fileMayBeReplaced = true;

    JUCE_DECLARE_NON_COPYABLE(AppSettings)
};
