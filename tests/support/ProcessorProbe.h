#pragma once

// Reaches the processor's endpoint (declared a friend by the processor), for tests that stage what no
// host does: a mapping closed under the processor, or made anew to find a region another program
// tagged. Everything else the tests read through the processor's own methods.

#include "plugin/VoiceSendProcessor.h"

struct VoiceSendProcessorProbe
{
    static VoiceBus::Endpoint& endpoint(VoiceSendProcessor& processor) { return processor.endpoint; }
};
