// A driver for counting instructions with callgrind: runs processBlock (or a plain memcpy of the
// same bytes) a given number of times, so that the difference between two runs, divided by the
// extra blocks, is what one block costs. scripts/count-send-path.sh runs it and does the arithmetic.
//
//   send_path_count process CHANNELS SAMPLES ISA BLOCKS   processBlock while sending, gain -3 dB,
//                                                         ISA: loaded (as chosen at load), sse2, avx2
//   send_path_count memcpy BYTES BLOCKS                   one memcpy of BYTES per block

#include "BenchSupport.h"
#include "plugin/SendPath.h"
#include "plugin/VoiceSendProcessor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Its own symbol, so callgrind can collect inside it alone (--toggle-collect=countedMemcpy).
extern "C" __attribute__((noinline)) void countedMemcpy(void* to, const void* from, std::size_t bytes)
{
    std::memcpy(to, from, bytes);
    benchmark::ClobberMemory();
}

namespace
{
int usage()
{
    std::fprintf(stderr, "usage: send_path_count process CHANNELS SAMPLES loaded|sse2|avx2 BLOCKS\n"
                         "       send_path_count memcpy BYTES BLOCKS\n");
    return 2;
}

int countProcess(int channels, int n, const std::string& isa, int blocks)
{
    if (isa != "loaded" && !SendPath::useIsa(isa == "avx2" ? SendPath::Isa::avx2 : SendPath::Isa::sse2))
    {
        std::fprintf(stderr, "this processor has no %s\n", isa.c_str());
        return 1;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    VoiceSendProcessor processor;
    processor.prepareToPlay(48000.0, n);
    processor.setTrimDb(-3.0f);
    juce::AudioBuffer<float> block(channels, n);
    juce::Random random(7);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            block.setSample(ch, i, random.nextFloat() - 0.5f);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
        processor.processBlock(block, midi);
    if (processor.busEndpoint().region == nullptr)
    {
        std::fprintf(stderr, "no region: nothing was published\n");
        return 1;
    }
    return 0;
}

int countMemcpy(std::size_t bytes, int blocks)
{
    std::vector<unsigned char> from(bytes, 1), to(bytes);
    for (int b = 0; b < blocks; ++b)
        countedMemcpy(to.data(), from.data(), bytes);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    BenchSupport::useOwnBusNames();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "process")
        return countProcess(std::stoi(args[1]), std::stoi(args[2]), args[3], std::stoi(args[4]));
    if (args.size() == 3 && args[0] == "memcpy")
        return countMemcpy(static_cast<std::size_t>(std::stoul(args[1])), std::stoi(args[2]));
    return usage();
}
