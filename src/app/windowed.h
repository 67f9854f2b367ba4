#pragma once

namespace marlune {

// The manager with its window: detects the paths, hands over to a manager already running
// on the same data folder, loads the settings, makes the controller, shows the main window
// and starts the stack when the settings ask for it; runs until the window is closed (the
// stack stopped first). Returns the process's exit code: 0 after the window closed (or a
// running manager took over), 1 when the window or the settings cannot be had.
int runWindowed(int& argc, char** argv);

} // namespace marlune
