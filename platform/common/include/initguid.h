// Kept for Windows sources; GUIDs defined by DEFINE_GUID are always inline here.
#pragma once
#include <guiddef.h>
