// Which folder of ours may include which (docs/architecture.md draws the arrows): every #include in
// the source folders is read and held against the rules below. The checker is also run on small trees
// of its own, one fault each, so that a rule that stopped catching anything would show.

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
/** How much of JUCE a folder may include. */
enum class Juce
{
    none, // none at all
    core, // the modules without window code: juce_core, juce_data_structures, juce_events
    any,
};

struct Rule
{
    std::string folder;
    std::set<std::string> mayInclude; // folders of ours, its own among them
    Juce juce;
};

// The arrows: a folder includes only the folders it names. Folders without a rule (tests, bench,
// devtools) are not held to any.
const std::vector<Rule> rules = {
    {"voicebus", {"voicebus"}, Juce::none},
    {"plugin", {"plugin", "voicebus"}, Juce::any},
    {"style", {"style"}, Juce::any},
    {"settings", {"settings"}, Juce::core},
    {"editor", {"editor", "plugin", "style", "voicebus"}, Juce::any},
    {"plugin-entry", {"plugin-entry", "plugin", "editor", "style", "settings", "voicebus"}, Juce::any},
    {"tools", {"tools", "tools/clock", "voicebus"}, Juce::none},
    {"tools/clock", {"tools/clock"}, Juce::none},
};

struct Findings
{
    std::vector<std::string> faults;
    std::map<std::string, int> filesRead; // by folder
};

bool isSource(const fs::path& file)
{
    static const std::set<std::string> extensions = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".ipp"};
    return extensions.count(file.extension().string()) > 0;
}

bool within(const std::string& path, const std::string& folder)
{
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

/** The rule of the folder that holds `relative` most closely, or null. */
const Rule* ruleFor(const std::string& relative)
{
    const Rule* found = nullptr;
    for (const auto& rule : rules)
        if (within(relative, rule.folder) && (found == nullptr || rule.folder.size() > found->folder.size()))
            found = &rule;
    return found;
}

/** The folder of ours that `relative` lies in: a ruled folder, or else any folder at the top of the
    tree; empty for what is not ours (a generated or a library's header). */
std::string folderOf(const fs::path& root, const std::string& relative)
{
    if (const auto* rule = ruleFor(relative))
        return rule->folder;
    const auto slash = relative.find('/');
    if (slash == std::string::npos || relative.compare(0, 3, "../") == 0)
        return {};
    const auto top = relative.substr(0, slash);
    return fs::is_directory(root / top) ? top : std::string();
}

/** What is wrong with a JUCE header `name` in a folder held to `juce`, or empty. */
std::string juceFault(const std::string& name, Juce juce)
{
    const bool whole = fs::path(name).filename() == "JuceHeader.h";
    const bool module = name.compare(0, 5, "juce_") == 0;
    if (!(whole || module) || juce == Juce::any)
        return {};
    if (juce == Juce::none)
        return "JUCE";
    static const std::set<std::string> windowless = {"juce_core", "juce_data_structures", "juce_events"};
    if (whole || windowless.count(name.substr(0, name.find('/'))) == 0)
        return "JUCE's window code";
    return {};
}

/** Reads every source file of the ruled folders below `root` and lists the includes they may not have. */
Findings check(const fs::path& root)
{
    static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    Findings findings;
    std::set<std::string> tops;
    for (const auto& rule : rules)
        tops.insert(rule.folder.substr(0, rule.folder.find('/')));

    for (const auto& top : tops)
    {
        if (!fs::is_directory(root / top))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top))
        {
            if (!entry.is_regular_file() || !isSource(entry.path()))
                continue;
            const auto relative = entry.path().lexically_relative(root).generic_string();
            const Rule& rule = *ruleFor(relative);
            ++findings.filesRead[rule.folder];

            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number)
            {
                std::smatch match;
                if (!std::regex_search(line, match, include))
                    continue;
                const std::string name = match[2];
                const auto where = relative + ":" + std::to_string(number) + " includes " + name + ": ";

                if (const auto fault = juceFault(name, rule.juce); !fault.empty())
                {
                    findings.faults.push_back(where + rule.folder + "/ may not use " + fault);
                    continue;
                }
                if (match[1] != "\"")
                    continue;
                // Where the compiler looks first: beside the including file, then from the top.
                auto target = (entry.path().parent_path() / name).lexically_normal();
                if (!fs::exists(target))
                    target = (root / name).lexically_normal();
                const auto folder = folderOf(root, target.lexically_relative(root).generic_string());
                if (!folder.empty() && rule.mayInclude.count(folder) == 0)
                    findings.faults.push_back(where + rule.folder + "/ may not include " + folder + "/");
            }
        }
    }
    return findings;
}

std::string listed(const std::vector<std::string>& faults)
{
    std::string text;
    for (const auto& fault : faults)
        text += "\n  " + fault;
    return text;
}

void write(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}
} // namespace

TEST(Layering, EveryFolderIncludesOnlyWhatItMayUse)
{
    const auto findings = check(TONQUILL_SOURCE_DIR);
    EXPECT_TRUE(findings.faults.empty()) << listed(findings.faults);
    // A rule over a folder it never reads would pass whatever the folder held.
    for (const auto& rule : rules)
        EXPECT_GT(findings.filesRead.count(rule.folder) ? findings.filesRead.at(rule.folder) : 0, 0)
            << rule.folder;
}

TEST(Layering, EachKindOfForbiddenIncludeIsFound)
{
    struct Case
    {
        const char* file;
        const char* text;
        bool fault;
    };
    const Case cases[] = {
        {"plugin/P.cpp", "#include \"editor/Window.h\"", true},
        {"plugin/P.cpp", "#include \"../editor/Window.h\"", true},
        {"plugin/P.cpp", "#include \"settings/Store.h\"", true},
        {"plugin/P.cpp", "#include \"Path.h\"", false}, // beside it
        {"plugin/P.cpp", "#include \"voicebus/Region.h\"", false},
        {"plugin/P.cpp", "// #include \"editor/Window.h\"", false},
        {"style/S.cpp", "#include \"settings/Store.h\"", true},
        {"style/S.cpp", "  #  include \"plugin/Proc.h\"", true},
        {"editor/E.cpp", "#include \"plugin/Proc.h\"", false},
        {"editor/E.cpp", "#include \"settings/Store.h\"", true},
        {"settings/K.h", "#include <JuceHeader.h>", true},
        {"settings/K.h", "#include <juce_gui_basics/juce_gui_basics.h>", true},
        {"settings/K.h", "#include <juce_core/juce_core.h>", false},
        {"voicebus/R.cpp", "#include <juce_core/juce_core.h>", true},
        {"voicebus/R.cpp", "#include <atomic>", false},
        {"tools/T.cpp", "#include \"editor/Window.h\"", true},
        {"tools/clock/C.cpp", "#include \"voicebus/Region.h\"", true},
        {"tools/T.cpp", "#include \"tools/clock/Clock.h\"", false},
        {"plugin-entry/E.cpp", "#include \"editor/Window.h\"\n#include \"settings/Store.h\"", false},
        {"tests/X.cpp", "#include \"editor/Window.h\"", false}, // tests are not held to the arrows
    };
    int tree = 0;
    for (const auto& c : cases)
    {
        const fs::path root = TestEnvironment::makeFolder("tree" + std::to_string(++tree));
        for (const char* existing : {"editor/Window.h", "plugin/Proc.h", "plugin/Path.h", "settings/Store.h",
                                     "voicebus/Region.h", "tools/clock/Clock.h"})
            write(root / existing, "#pragma once\n");
        write(root / c.file, std::string(c.text) + "\n");

        const auto findings = check(root);
        EXPECT_EQ(c.fault ? 1u : 0u, findings.faults.size())
            << c.file << ": " << c.text << listed(findings.faults);
    }
}
