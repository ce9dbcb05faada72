// The process entry of a Windows program: wWinMain with the program's module
// and command line. Exit codes keep their low 8 bits, as Unix keeps them.
#include <windows.h>

int main() { return wWinMain(GetModuleHandleW(NULL), NULL, GetCommandLineW(), SW_SHOWDEFAULT); }
