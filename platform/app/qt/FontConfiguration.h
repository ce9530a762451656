// Qt reads the font configuration (fontconfig's configuration files and its font cache, a few
// milliseconds of work) on the GUI thread when the first text is measured. A program that knows
// text comes soon (the application, before it builds its main window) has it read ahead on a
// global queue while the GUI thread goes on with its start; Qt then finds it read and takes it as
// it is. What is read is the same either way: the process's one configuration.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

namespace platform::app {

// Starts reading the font configuration on a global queue, unless that was started before;
// returns at once.
void readFontConfigurationAhead();

// Before the first text: waits for the read that readFontConfigurationAhead() started when it is
// under way. A read not yet begun is called off (the caller's first text reads the configuration
// itself), and without one there is nothing to wait for: returns at once.
void waitForFontConfiguration();

}  // namespace platform::app
