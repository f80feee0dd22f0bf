#pragma once

// The fixed colours of the plug-in's own drawing, named once. The theme's accent comes from
// ThemeManager instead; these do not change with the theme.

#include <JuceHeader.h>

namespace Palette
{
// Glass panels (and the knob's dial): a vertical gradient from top to bottom, lighter while hovered.
inline const juce::Colour glassTop{0xff0f0f14};
inline const juce::Colour glassBottom{0xff0a0a10};
inline const juce::Colour glassTopHovered{0xff141420};
inline const juce::Colour glassBottomHovered{0xff0f0f18};
inline const juce::Colour glassHighlight{0x10ffffff}; // the faint line along a panel's top edge
inline const juce::Colour outline{0xff252530};        // an inactive panel's outline, the meter's frame
inline const juce::Colour outlineHovered{0xff3a3a48};

inline const juce::Colour windowFill{0xff0a0a10};
inline const juce::Colour meterFill{0xff07070c};
inline const juce::Colour knobTrack{0xff1c1c26};
inline const juce::Colour chevron{0xffa0aec0};

inline const juce::Colour brightText{0xffcbd5e1}; // values, a switched-on label, menu text
inline const juce::Colour dimText{0xff555568};    // captions, a switched-off label, quiet status

// Levels and states: the meter's zones and the status line.
inline const juce::Colour quiet{0xff334155};
inline const juce::Colour green{0xff22c55e};
inline const juce::Colour amber{0xffeab308};
inline const juce::Colour red{0xffef4444};
} // namespace Palette
