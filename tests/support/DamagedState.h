#pragma once

// A saved-state block found by fuzzing: JUCE's XML parser never returns from its text (overlong UTF-8
// that JUCE's own validity check lets through). The plug-in must ignore it, in-process and hosted.

#include <string>
#include <string_view>

namespace DamagedState
{
inline std::string hangingBlock()
{
    constexpr std::string_view hex = "56433221550000013c30336e203e442c3f1f1f1f1f1f1f1f306e343e2054c4abc0bc6f4"
                                     "41fc0bc3f3e1f1f1f6f1d3c543f3c54"
                                     "22c4abc0bc6f441f1f1f6f733b3c541d3c543f386f3c54223c543c54223c541f3c5422c"
                                     "4abc0bc6f441f1f1f6f733b3d22e091"
                                     "9862306e273d22323e20441f1f1f1f273d22e391986f2054c4abc0bc6f441fc0bc6f441"
                                     "f1f1f6f1d41543f3e3f3c5422c4abc0"
                                     "bc6f441f1f1f54223c543c54223c541f3c5422c4abc0bc6f441f1f1f6f733b3c541d1d3"
                                     "c1f1f2e0000001f54547a75751f1f1f"
                                     "1f1f1f1f1f1f273d22e091983f3e23";
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}
} // namespace DamagedState
