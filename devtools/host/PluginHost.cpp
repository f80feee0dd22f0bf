/*
 * Finds and loads the plug-in through JUCE's own VST3 and LV2 hosting, and sets up a private mount
 * namespace for tests. Bundle paths and the LV2 URI are fixed at build time by macros. describe
 * feeds both load and findInstalledVst3, and findLv2 feeds both describeLv2 and loadLv2. Every
 * instance returned has already been through prepareToPlay. isolateSharedMemory has to run before
 * hideSystemLv2Folders, so that the folder mounts land in the new namespace.
 */
#include "devtools/host/PluginHost.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <sched.h>
#include <sys/mount.h>

#ifndef TONQUILL_BUNDLE_PATH
#error "TONQUILL_BUNDLE_PATH names the bundle of this build"
#endif
#if !defined(TONQUILL_LV2_BUNDLE_PATH) || !defined(TONQUILL_LV2_URI)
#error "TONQUILL_LV2_BUNDLE_PATH and TONQUILL_LV2_URI name the LV2 bundle of this build"
#endif

namespace PluginHost
{
juce::File builtBundle()
{
    return juce::File(TONQUILL_BUNDLE_PATH);
}

juce::File installedBundle()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory)
        .getChildFile(".vst3")
        .getChildFile("Tonquill FX.vst3");
}

std::unique_ptr<juce::PluginDescription> describe(const juce::File& bundle)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundle.getFullPathName());
    if (found.isEmpty())
        return nullptr;
    // Only the first description is kept. removeAndReturn takes it out of the array's ownership,
    // and any others are freed along with the array.
    return std::unique_ptr<juce::PluginDescription>(found.removeAndReturn(0));
}

std::unique_ptr<juce::AudioPluginInstance> load(const juce::File& bundle, double sampleRate, int blockSize,
                                                juce::String& error)
{
    const auto description = describe(bundle);
    if (description == nullptr)
    {
        error = "no VST3 plug-in found in " + bundle.getFullPathName();
        return nullptr;
    }
    juce::VST3PluginFormat format;
    // When creation fails, the instance is null and JUCE has filled `error`, so nothing is
    // prepared.
    auto instance = format.createInstanceFromDescription(*description, sampleRate, blockSize, error);
    if (instance != nullptr)
        instance->prepareToPlay(sampleRate, blockSize);
    return instance;
}

juce::File builtLv2Bundle()
{
    return juce::File(TONQUILL_LV2_BUNDLE_PATH);
}

juce::String lv2Uri()
{
    return TONQUILL_LV2_URI;
}

namespace
{
std::unique_ptr<juce::PluginDescription> findLv2(juce::LV2PluginFormat& format,
                                                 const juce::FileSearchPath& folders)
{
    // The lookup below goes by URI, not by file, so the format must have scanned the folders
    // first. With no folders, only what the format loads by default is seen.
    if (folders.getNumPaths() > 0)
        format.searchPathsForPlugins(folders, false, false);
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, lv2Uri());
    if (found.isEmpty())
        return nullptr;
    return std::unique_ptr<juce::PluginDescription>(found.removeAndReturn(0));
}
} // namespace

std::unique_ptr<juce::PluginDescription> describeLv2(const juce::FileSearchPath& folders)
{
    juce::LV2PluginFormat format;
    return findLv2(format, folders);
}

std::unique_ptr<juce::AudioPluginInstance> loadLv2(const juce::FileSearchPath& folders, double sampleRate,
                                                   int blockSize, juce::String& error)
{
    // One format object does both the lookup and the creation, because the folders scanned by
    // findLv2 are known only to this object.
    juce::LV2PluginFormat format;
    const auto description = findLv2(format, folders);
    if (description == nullptr)
    {
        error = "no LV2 plug-in " + lv2Uri() + " found";
        return nullptr;
    }
    auto instance = format.createInstanceFromDescription(*description, sampleRate, blockSize, error);
    if (instance != nullptr)
        instance->prepareToPlay(sampleRate, blockSize);
    return instance;
}

std::unique_ptr<juce::PluginDescription> findInstalledVst3(juce::File& bundle)
{
    juce::VST3PluginFormat format;
    // The search is recursive and matches on the bundle's name alone. For example,
    // ~/.vst3/Tonquill FX.vst3 matches the built bundle's name. A bundle of that name that yields
    // no description is passed over, and the first one that does is returned.
    for (const auto& path : format.searchPathsForPlugins(format.getDefaultLocationsToSearch(), true, false))
        if (juce::File(path).getFileName() == builtBundle().getFileName())
            if (auto description = describe(juce::File(path)))
            {
                bundle = juce::File(path);
                return description;
            }
    return nullptr;
}

bool hideSystemLv2Folders()
{
    // Only existing folders are covered, each with an empty read-only tmpfs. The first failed
    // mount returns false, and any mounts made before it stay in place.
    for (const char* folder :
         {"/usr/lib/lv2", "/usr/local/lib/lv2", "/usr/lib64/lv2", "/usr/local/lib64/lv2"})
        if (juce::File(folder).isDirectory() &&
            ::mount("tonquill-test-lv2", folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_RDONLY, nullptr) != 0)
            return false;
    return true;
}

bool isolateSharedMemory()
{
    // The steps short-circuit in order. First comes a new namespace. Then every mount is made
    // private, recursively, so the new /dev/shm cannot propagate back to the parent. Last is a
    // fresh /dev/shm with the usual sticky, world-writable mode.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tonquill-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}
} // namespace PluginHost

namespace PluginHost
{
juce::StringArray programListNames(juce::AudioPluginInstance& instance)
{
    struct Reader : juce::ExtensionsVisitor
    {
        juce::StringArray names;

        void visitVST3Client(const VST3Client& client) override
        {
            Steinberg::Vst::IComponent* component = client.getIComponentPtr();
            Steinberg::Vst::IUnitInfo* units = nullptr;
            // A missing component or IUnitInfo leaves names empty.
            if (component == nullptr ||
                component->queryInterface(Steinberg::Vst::IUnitInfo::iid, reinterpret_cast<void**>(&units)) !=
                    Steinberg::kResultOk ||
                units == nullptr)
                return;
            for (Steinberg::int32 list = 0; list < units->getProgramListCount(); ++list)
            {
                Steinberg::Vst::ProgramListInfo info{};
                // If a list's info cannot be read, that list is skipped; if a program's name
                // cannot be read, that program is skipped.
                if (units->getProgramListInfo(list, info) != Steinberg::kResultOk)
                    continue;
                for (Steinberg::int32 program = 0; program < info.programCount; ++program)
                {
                    Steinberg::Vst::String128 name{};
                    if (units->getProgramName(info.id, program, name) == Steinberg::kResultOk)
                        names.add(juce::String(juce::CharPointer_UTF16(
                            reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(name))));
                }
            }
            // The successful queryInterface added a reference, and this releases it.
            units->release();
        }
    };
    Reader reader;
    // The visitor's VST3 hook runs only for a VST3 instance, so for other formats the result is
    // empty.
    instance.getExtensions(reader);
    return reader.names;
}
} // namespace PluginHost
