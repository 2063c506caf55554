// Kestova-Desktop-Config: sets the workstation's server address and
// certificate check. Takes no arguments.
#include <string>

#include "config-tool/window.h"
#include "datadir/datadir.h"

int main() { return kestova::configtool::Run(std::string(kestova::datadir::kWorkstationDataDir)); }
