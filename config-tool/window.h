// The tool's window: one fixed-size window of 600 × 450 dp on GLFW with an
// OpenGL 3.3 core context, drawn with Dear ImGui, with the main form, the
// token dialog and the token's confirmation. Frames are drawn only when an
// event arrives; the colours follow the desktop's dark preference read once
// at start.
#pragma once

#include <string>

#include "config-tool/tool.h"
#include "lib/error.h"

namespace kestova::configtool {

inline constexpr const char* kWindowTitle = "Pellion Kestova - Konfigurace";

// Whether the desktop asks for dark applications (the interface setting
// "color-scheme" is "prefer-dark"); light when the setting is missing.
bool prefersDark();

// Shows the window and runs its event loop until it is closed; an error
// when the window or its drawing could not be set up.
lib::Status runUI(Tool& tool);

// The whole program given its data folder: the exit code.
int Run(const std::string& dataDir);

}  // namespace kestova::configtool
