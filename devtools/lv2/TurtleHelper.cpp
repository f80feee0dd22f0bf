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
// such as lv2apply offer neither. And it mends what LV2's own checker (lv2_validate) finds wrong in
// JUCE 7.0.5's description: the maintainer and the release, which are a doap:Project's, move into
// the plug-in's lv2:project (lilv and the hosts on it still read the author there), the window's
// ui:noUserResize is listed as a feature only and opts:interface as extension data only (JUCE lists
// each as both), and the preset's state key, the program number, is defined with a label; the
// maintainer's empty homepage and address, which read as the file itself, are left out. The plug-in
// is typed lv2:UtilityPlugin, the class hosts file it under. Every edit must match JUCE's text
// exactly once, so a JUCE whose description reads differently fails the build instead of being left
// half edited.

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

constexpr Edit dspEdits[] = {
    {"\tlv2:requiredFeature\n\t\turid:map ,\n\t\topts:options ,\n\t\tbufs:boundedBlockLength ;\n",
     "\tlv2:optionalFeature\n\t\turid:map ,\n\t\topts:options ,\n\t\tbufs:boundedBlockLength ;\n"},
    {"\t\ta lv2:InputPort , atom:AtomPort ;\n",
     "\t\ta lv2:InputPort , atom:AtomPort ;\n\t\tlv2:portProperty lv2:connectionOptional ;\n"},
    {"\t\ta lv2:OutputPort , atom:AtomPort ;\n",
     "\t\ta lv2:OutputPort , atom:AtomPort ;\n\t\tlv2:portProperty lv2:connectionOptional ;\n"},
    {"\ta lv2:Plugin ;\n\tdoap:name ", "\ta lv2:Plugin , lv2:UtilityPlugin ;\n\tdoap:name "},
    // No website or address is given: JUCE writes empty ones, which read as the file itself.
    {"\t\tfoaf:homepage <> ;\n\t\tfoaf:mbox <> ;\n", ""},
};

constexpr Edit uiEdits[] = {
    {"\t\topts:interface ,\n\t\tui:noUserResize ,\n\t\tui:resize ;\n",
     "\t\topts:interface ,\n\t\tui:resize ;\n"},
    {"\t\tui:noUserResize ,\n\t\topts:interface ,\n\t\topts:options ;\n",
     "\t\tui:noUserResize ,\n\t\topts:options ;\n"},
};

// The preset's state holds the program number under a key of the plug-in's: defined after it.
constexpr const char* programKey = ":Program> \"0\"^^xsd:int ; ] .\n";

std::string read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool replaceOnce(std::string& text, const fs::path& file, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
    {
        std::fprintf(stderr, "lv2 helper: %s does not hold exactly one\n%s", file.c_str(), from.c_str());
        return false;
    }
    text.replace(at, from.size(), to);
    return true;
}

bool write(const fs::path& file, const std::string& text)
{
    const auto part = fs::path(file).concat(".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
        {
            std::fprintf(stderr, "lv2 helper: cannot write %s\n", part.c_str());
            return false;
        }
    }
    fs::rename(part, file);
    return true;
}

template <std::size_t count>
bool edit(const fs::path& file, const Edit (&edits)[count])
{
    std::string text = read(file);
    if (text.empty())
    {
        std::fprintf(stderr, "lv2 helper: cannot read %s\n", file.c_str());
        return false;
    }
    for (const auto& e : edits)
        if (!replaceOnce(text, file, e.from, e.to))
            return false;
    return write(file, text);
}

bool defineProgramKey(const fs::path& manifest)
{
    std::string text = read(manifest);
    const auto end = text.find(programKey);
    const auto start = end == std::string::npos ? end : text.rfind('<', end);
    if (start == std::string::npos)
    {
        std::fprintf(stderr, "lv2 helper: %s holds no preset with\n%s", manifest.c_str(), programKey);
        return false;
    }
    const auto key = text.substr(start, end + std::string(":Program>").size() - start);
    text += "\n" + key +
            "\n\ta <http://www.w3.org/1999/02/22-rdf-syntax-ns#Property> ;\n\trdfs:label \"Program\" ;\n"
            "\trdfs:comment \"The plug-in's program number.\" ;\n\trdfs:range xsd:int .\n";
    return replaceOnce(text, manifest, programKey, programKey) && write(manifest, text);
}

// JUCE gives the plug-in itself a doap:maintainer and a doap:release, whose domain is doap:Project:
// LV2's checker would have the plug-in typed a project, and lilv would then show that as its class.
// Both move, as they are, into a project of the plug-in's own.
bool nestProjectFacts(const fs::path& dsp)
{
    std::string text = read(dsp);
    const std::string first = "\tdoap:maintainer [\n", last = "\tdoap:release [\n", close = "\n\t] ;\n";
    const auto start = text.find(first);
    const auto release = start == std::string::npos ? start : text.find(last, start);
    const auto end = release == std::string::npos ? release : text.find(close, release);
    if (end == std::string::npos || text.find(first, start + 1) != std::string::npos ||
        text.find(last, release + 1) != std::string::npos)
    {
        std::fprintf(stderr, "lv2 helper: %s does not hold one\n%s... followed by\n%s", dsp.c_str(),
                     first.c_str(), last.c_str());
        return false;
    }
    const auto length = end + close.size() - start;
    std::string project = "\tlv2:project [\n\t\ta doap:Project ;\n";
    for (std::size_t line = start; line < start + length;)
    {
        const auto next = text.find('\n', line) + 1;
        project += '\t'; // one level deeper
        project.append(text, line, next - line);
        line = next;
    }
    text.replace(start, length, project + "\t] ;\n");
    return write(dsp, text);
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
    const auto bundle = library.parent_path();
    return edit(bundle / "dsp.ttl", dspEdits) && nestProjectFacts(bundle / "dsp.ttl") &&
                   edit(bundle / "ui.ttl", uiEdits) && defineProgramKey(bundle / "manifest.ttl")
               ? 0
               : 1;
}
