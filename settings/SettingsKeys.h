#pragma once

#include "settings/AppSettings.h"

/** The keys of "settings.json" that AppSettings holds as members, described once in a table: how
    each is read, normalised and written, in the order the file is written. The shortcut table's
    keys, which end the file, are not among them. */
namespace SettingsKeys
{
/** Gives the members of the plain keys their values for when there is no file. */
void setNoFileValues(AppSettings& settings);

/** Reads every key from `file` (null: a file without keys), then brings the values of a file of
    an older version up to date. */
void read(AppSettings& settings, const juce::DynamicObject* file);

/** Adds every key to `file`, in order; a key without a value to write is left out. */
void write(const AppSettings& settings, juce::DynamicObject& file);
} // namespace SettingsKeys
