// Kestova-Desktop: the operator's program, one per user session.
#include "desktop/entry.h"

int main(int argc, char** argv) { return kestova::desktop::RunMain(argc, argv, {}); }
