// Per-thread COM bookkeeping: library code that initialises COM on a host's
// thread records it in a TLS slot, and the thread's end balances it.
#pragma once

#include <windows.h>

// For the library module's DllMain: every reason code; always TRUE.
BOOL ComThreadDllNotify(HMODULE module, DWORD reason);
// Initialises COM on this thread (once for the library's part) and creates the object.
HRESULT EnsureComInitialized(REFCLSID classId, REFIID interfaceId, void** object);
// The second form: create first, and initialise only when COM says it is not.
HRESULT CreateWithComFallback(REFCLSID classId, REFIID interfaceId, void** object);
// The slot index, TLS_OUT_OF_INDEXES before the module's attach or when it failed.
DWORD ComThreadSlot();
