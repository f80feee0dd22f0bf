#pragma once

// A saved-state block of the plug-in as ProcessorState writes it, built by hand from its attributes:
// "VC2!", the XML's length, the XML and a terminating zero.

#include <cstdint>
#include <string>

namespace StateBlock
{
inline std::string withAttributes(const std::string& attributes)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <TonquillFX " + attributes + "/>";
    std::string block = "VC2!";
    const auto length = static_cast<uint32_t>(xml.size());
    block.append(reinterpret_cast<const char*>(&length), 4);
    return block + xml + std::string(1, '\0');
}
} // namespace StateBlock
