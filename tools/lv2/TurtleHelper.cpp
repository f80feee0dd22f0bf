// Writes the LV2 bundle's Turtle files at build time in place of JUCE's helper of the same name.
//
// Like JUCE's, it loads the built library and calls the description entry of JUCE's LV2 client,
// which constructs the processor and its window. Unlike JUCE's, it does so in a sandbox: the
// plug-in's shm_open fails here (this program's definition takes the C library's place), so its
// voice bus falls back to a file under a private TMPDIR, and HOME is a private folder, so no real
// bus and no real settings file is touched by a build.
//
// Then it relaxes two things JUCE's description demands that the plug-in does not need: the
// sequence ports become optional to connect (JUCE's client copes with them missing), and the host
// features JUCE insists on become optional (plugin/Lv2Entry.cpp stands in for them). Minimal hosts
// such as lv2apply offer neither. Every edit must match JUCE's text exactly once, so a JUCE whose
// description reads differently fails the build instead of being left half edited.

#include <lv2/core/lv2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mman.h>

extern "C" int shm_open(const char*, int, mode_t)
{
    errno = EACCES;
    return -1;
}

extern "C" int shm_unlink(const char*)
{
    errno = ENOENT;
    return -1;
}

namespace
{
namespace fs = std::filesystem;

struct RecallFeature
{
    int (*doRecall)(const char*);
};

int describe(const fs::path& library)
{
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        std::fprintf(stderr, "lv2 helper: %s\n", ::dlerror());
        return 1;
    }
    using GetDescriptor = const LV2_Descriptor* (*)(uint32_t);
    const auto getDescriptor = reinterpret_cast<GetDescriptor>(::dlsym(handle, "lv2_descriptor"));
    const LV2_Descriptor* descriptor = getDescriptor != nullptr ? getDescriptor(0) : nullptr;
    const auto* recall = descriptor != nullptr && descriptor->extension_data != nullptr
                             ? static_cast<const RecallFeature*>(descriptor->extension_data(
                                   "https://lv2-extensions.juce.com/turtle_recall"))
                             : nullptr;
    if (recall == nullptr || recall->doRecall == nullptr)
    {
        std::fprintf(stderr, "lv2 helper: %s has no JUCE description entry\n", library.c_str());
        return 1;
    }
    return recall->doRecall(library.c_str()); // the library stays loaded until the program ends
}

struct Edit
{
    const char* from;
    const char* to;
};

constexpr Edit edits[] = {
    {"\tlv2:requiredFeature\n\t\turid:map ,\n\t\topts:options ,\n\t\tbufs:boundedBlockLength ;\n",
     "\tlv2:optionalFeature\n\t\turid:map ,\n\t\topts:options ,\n\t\tbufs:boundedBlockLength ;\n"},
    {"\t\ta lv2:InputPort , atom:AtomPort ;\n",
     "\t\ta lv2:InputPort , atom:AtomPort ;\n\t\tlv2:portProperty lv2:connectionOptional ;\n"},
    {"\t\ta lv2:OutputPort , atom:AtomPort ;\n",
     "\t\ta lv2:OutputPort , atom:AtomPort ;\n\t\tlv2:portProperty lv2:connectionOptional ;\n"},
};

bool relaxRequirements(const fs::path& ttl)
{
    std::string text;
    {
        std::ifstream in(ttl, std::ios::binary);
        if (!in)
        {
            std::fprintf(stderr, "lv2 helper: cannot read %s\n", ttl.c_str());
            return false;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const auto& edit : edits)
    {
        const std::string from = edit.from;
        const auto at = text.find(from);
        if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
        {
            std::fprintf(stderr, "lv2 helper: %s does not hold exactly one\n%s", ttl.c_str(), edit.from);
            return false;
        }
        text.replace(at, from.size(), edit.to);
    }
    const auto part = fs::path(ttl).concat(".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
        {
            std::fprintf(stderr, "lv2 helper: cannot write %s\n", part.c_str());
            return false;
        }
    }
    fs::rename(part, ttl);
    return true;
}

// A private HOME and TMPDIR below a fresh folder, removed again by the destructor.
struct Sandbox
{
    fs::path folder;

    Sandbox()
    {
        std::string pattern = (fs::temp_directory_path() / "tonquill-lv2-helper.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        folder = pattern;
        fs::create_directories(folder / "home");
        fs::create_directories(folder / "tmp");
        ::setenv("HOME", (folder / "home").c_str(), 1);
        ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            ::unsetenv(variable);
    }

    ~Sandbox()
    {
        std::error_code ignored;
        if (!folder.empty())
            fs::remove_all(folder, ignored);
    }

    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s LV2_LIBRARY\n", argv[0]);
        return 1;
    }
    const fs::path library = fs::absolute(argv[1]);
    int result = 1;
    {
        const Sandbox sandbox;
        if (sandbox.folder.empty())
        {
            std::fprintf(stderr, "lv2 helper: cannot create a private folder\n");
            return 1;
        }
        result = describe(library);
    }
    if (result != 0)
        return result;
    return relaxRequirements(library.parent_path() / "dsp.ttl") ? 0 : 1;
}
