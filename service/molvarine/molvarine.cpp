// Molvarine: the launcher of the video client. Everything it does lives in launcher.cpp, so
// tests can reach it; like its Windows original it reads its command line itself.
#include "service/molvarine/launcher.h"

int main() { return RunLauncher(); }
