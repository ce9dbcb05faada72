// A user-mode package source that reaches for the machine's side of SetupAPI.
#include <windows.h>

#include <simum/driverlists.h>
