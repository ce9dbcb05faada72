// The Win32 API of the simulated machine. User-mode programs and libraries of
// the package include this as they would on Windows; behind it stands the
// host daemon (qtr5host) that holds the machine.
#pragma once

#include <string.h>

#include <basetsd.h>
#include <guiddef.h>
#include <windef.h>
#include <winerror.h>
#include <winbase.h>
#include <sysinfoapi.h>
#include <winnls.h>
#include <winreg.h>
#include <winuser.h>
#include <winioctl.h>
#include <namedpipeapi.h>
#include <securitybaseapi.h>
#include <winsvc.h>
#include <wcsfunc.h>
#include <objbase.h>
