// The CPU time of an open window over a stretch of silence with no receiver on the bus, against the
// same window repainting all of itself at every tick, as it used to, and against no window at all
// (what the process spends anyway, waking for a 50 ms timer of its own). The windows are on screen (run under
// xvfb-run without a display); the three take turns, half the time at once and back in reverse
// order, so that a change in the machine's load falls on all of them.
//
//   editor_idle_bench [SECONDS]   seconds per window, 10 by default

#include "editor/VoiceSendEditor.h"
#include "plugin/VoiceSendProcessor.h"
#include "voicebus/Region.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

void tolerateXErrors();

// The message loop of a program that is not a JUCE application; with modal loops off JUCE offers no
// public way to run it for a while.
namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

// Reaches the window's timer (declared a friend by the window).
struct VoiceSendEditorProbe
{
    static void tick(VoiceSendEditor& e) { e.VoiceSendEditor::timerCallback(); }
};

namespace
{
/** The window as it was: every tick reads the same, then repaints everything. */
class WholeWindowRepaint : public VoiceSendEditor
{
public:
    using VoiceSendEditor::VoiceSendEditor;

private:
    void timerCallback() override
    {
        VoiceSendEditorProbe::tick(*this);
        repaint();
    }
};

/** Counts the window's paints. */
template <class Editor>
class Counted : public Editor
{
public:
    using Editor::Editor;

    void paint(juce::Graphics& g) override
    {
        ++paints;
        Editor::paint(g);
    }

    int paints = 0;
};

struct Spent
{
    double cpu = 0.0;
    int paints = 0;
};

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void runMessageLoop(double seconds)
{
    const double end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::dispatchNextMessageOnSystemQueue(false); // waits for the next message, a tick at the latest
}

/** The CPU time this process spends over `seconds` with `editor` open on screen, and its paints. */
template <class Editor>
Spent whileOpen(Counted<Editor>& editor, double seconds)
{
    editor.setTopLeftPosition(0, 0);
    editor.addToDesktop(0);
    editor.setVisible(true);
    runMessageLoop(0.5); // mapped, painted once and settled on "No Tonquill on bus A"

    const double before = cpuSeconds();
    const int paintsBefore = editor.paints;
    runMessageLoop(seconds);
    const Spent spent{cpuSeconds() - before, editor.paints - paintsBefore};

    editor.removeFromDesktop();
    runMessageLoop(0.1);
    return spent;
}

std::string ownFolder()
{
    return (std::filesystem::temp_directory_path() / ("TqBench_" + std::to_string(::getpid()))).string();
}

void removeOwnRegions()
{
    for (int bus = 0; bus < VoiceBus::numBuses; ++bus)
        ::shm_unlink(VoiceBus::objectName(bus).c_str());
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (!(seconds > 0.0) || std::getenv("DISPLAY") == nullptr)
    {
        std::fprintf(stderr, "usage: xvfb-run -a editor_idle_bench [SECONDS]  (needs a display)\n");
        return 2;
    }

    // The bus and the settings of this run's own, never the user's.
    VoiceBus::setNamePrefix("TqBench_" + std::to_string(::getpid()) + "_");
    const auto home = ownFolder();
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    tolerateXErrors();

    Spent spent[3]; // repainting all, repainting what changed, no window
    const auto add = [](Spent& total, Spent turn)
    {
        total.cpu += turn.cpu;
        total.paints += turn.paints;
    };
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        VoiceSendProcessor processor; // sending, nothing processed: the meter reads silence
        for (int half = 0; half < 2; ++half)
            for (int turn = 0; turn < 3; ++turn)
            {
                const int which = half == 0 ? turn : 2 - turn;
                if (which == 0)
                {
                    Counted<WholeWindowRepaint> editor(processor, 1.0f);
                    add(spent[0], whileOpen(editor, seconds / 2.0));
                }
                else if (which == 1)
                {
                    Counted<VoiceSendEditor> editor(processor, 1.0f);
                    add(spent[1], whileOpen(editor, seconds / 2.0));
                }
                else
                {
                    // Something to wake the loop as the window's timer would: without a message
                    // the loop would wait for ever.
                    struct Idle : juce::Timer
                    {
                        void timerCallback() override {}
                    } idle;
                    idle.startTimer(50);
                    runMessageLoop(0.5);
                    const double before = cpuSeconds();
                    runMessageLoop(seconds / 2.0);
                    spent[2].cpu += cpuSeconds() - before;
                }
            }
    }
    removeOwnRegions();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);

    const double whole = spent[0].cpu, changed = spent[1].cpu, none = spent[2].cpu;
    std::printf("CPU time over %.0f s of silence, no receiver on the bus:\n", seconds);
    std::printf("  window repainting all of itself at every tick %8.1f ms, %4d paints\n", whole * 1000.0,
                spent[0].paints);
    std::printf(
        "  window repainting what changed                %8.1f ms, %4d paints = %.3f x repainting all\n",
        changed * 1000.0, spent[1].paints, whole > 0.0 ? changed / whole : 0.0);
    std::printf("  no window, a 50 ms timer doing nothing        %8.1f ms\n", none * 1000.0);
    if (whole > none)
        std::printf("  the window's share over no window: %.1f ms against %.1f ms = %.3f x\n",
                    (changed - none) * 1000.0, (whole - none) * 1000.0, (changed - none) / (whole - none));
    return 0;
}
