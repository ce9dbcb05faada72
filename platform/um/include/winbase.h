// Kernel32 of the simulated machine: errors, handles, synchronisation objects
// and waits (host objects, shared across processes), local threads, TLS and
// critical sections, modules, memory shared with the host, and file and device I/O.
#pragma once

#include <windef.h>

// ---------------------------------------------------------------------------
// Access rights and constants shared with the kernel headers
// ---------------------------------------------------------------------------
#ifndef SYNCHRONIZE
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
// This name guards the whole block: a header that defines it first must also supply the other
// rights here, GENERIC_ALL and MAXIMUM_ALLOWED included, or later uses fail to compile.
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
// Read, write and execute share the one READ_CONTROL bit, so testing a mask for it can't tell
// which of the three was asked for.
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define MAXIMUM_ALLOWED 0x02000000L
#endif
typedef DWORD REGSAM;

#define EVENT_MODIFY_STATE 0x0002
// The value works out to 0x000F0000 | 0x00100000 | 0x3 = 0x001F0003. It has its own name so that
// it exists even when a kernel header has already defined EVENT_ALL_ACCESS.
#define EVENT_ALL_ACCESS_UM (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#ifndef EVENT_ALL_ACCESS
#define EVENT_ALL_ACCESS EVENT_ALL_ACCESS_UM
#endif
#define MUTANT_QUERY_STATE 0x0001
#define MUTEX_MODIFY_STATE MUTANT_QUERY_STATE
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTANT_QUERY_STATE)
#define SEMAPHORE_MODIFY_STATE 0x0002
#define SEMAPHORE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define PROCESS_TERMINATE 0x0001
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_QUERY_INFORMATION 0x0040
#ifndef THREAD_ALL_ACCESS
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#endif

// The cast through LONG_PTR widens -1 to pointer size, so all 64 bits are set. CreateFileW reports
// failure with this value, while the event, mutex and semaphore calls report it with NULL; a check
// for the wrong one lets a failed open through.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFF
// The limit of 64 keeps the result ranges of a multiple wait apart: signalled indexes give 0x00 to
// 0x3F and abandoned ones 0x80 to 0xBF, just below WAIT_IO_COMPLETION at 0xC0. With three handles,
// index 2 is reported as 0x02, or as 0x82 if it is a mutex whose owner ended without releasing it.
#define MAXIMUM_WAIT_OBJECTS_UM 64
#ifndef MAXIMUM_WAIT_OBJECTS
#define MAXIMUM_WAIT_OBJECTS MAXIMUM_WAIT_OBJECTS_UM
#endif
#define WAIT_OBJECT_0 ((DWORD)0x00000000L)
#define WAIT_ABANDONED ((DWORD)0x00000080L)
#define WAIT_ABANDONED_0 ((DWORD)0x00000080L)
#define WAIT_IO_COMPLETION ((DWORD)0x000000C0L)
#define WAIT_TIMEOUT ((DWORD)258L)
// This has the same bits as INFINITE, but one is a result and the other a timeout argument. A
// range test such as "result >= WAIT_OBJECT_0" accepts it as well, so compare against it
// explicitly.
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
// The size comes from 4 bytes of length, 4 of padding, an 8-byte pointer, a 4-byte BOOL and 4
// bytes of tail padding.
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24, "SECURITY_ATTRIBUTES is 24 bytes on x64");

// The absolute form of a security descriptor (securitybaseapi.h has the rest).
// Pipes and mutexes made with one keep it in the host, which checks every
// open against it; other objects are open to every process of the machine.
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    // Owner, Group, Sacl and Dacl are pointers, not embedded data, so what they point to must stay
    // alive for as long as the descriptor is in use.
    PVOID Owner;
    PVOID Group;
    PVOID Sacl;
    PVOID Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;
#define SECURITY_DESCRIPTOR_REVISION 1
BOOL WINAPI InitializeSecurityDescriptor(PVOID pSecurityDescriptor, DWORD dwRevision);
// Three cases differ: with bDaclPresent FALSE the descriptor has no DACL and pDacl is ignored;
// TRUE with a null pDacl grants everyone access; TRUE with an empty ACL grants access to nobody.
BOOL WINAPI SetSecurityDescriptorDacl(PVOID pSecurityDescriptor, BOOL bDaclPresent, PVOID pDacl, BOOL bDaclDefaulted);

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------
DWORD WINAPI GetLastError();
// The error code belongs to the calling thread. Read it straight after the failing call, before
// any cleanup such as CloseHandle can replace it.
VOID WINAPI SetLastError(DWORD dwErrCode);

// ---------------------------------------------------------------------------
// Handles and waits
// ---------------------------------------------------------------------------
BOOL WINAPI CloseHandle(HANDLE hObject);
#define DUPLICATE_CLOSE_SOURCE 0x00000001
// With this flag dwDesiredAccess is ignored and the new handle gets the source's rights; without
// it, the rights passed are the ones requested.
#define DUPLICATE_SAME_ACCESS 0x00000002
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
// With bWaitAll FALSE the result names the lowest signalled index, so a constantly busy object
// early in the array can starve later ones. With TRUE, no object's state is changed until all of
// them can be taken together.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable);
DWORD WINAPI SignalObjectAndWait(HANDLE hObjectToSignal, HANDLE hObjectToWaitOn, DWORD dwMilliseconds, BOOL bAlertable);
VOID WINAPI Sleep(DWORD dwMilliseconds);
DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

// ---------------------------------------------------------------------------
// Events, mutexes, semaphores. Names without a prefix (or with "Local\") live
// in the caller's session; "Global\" names are machine-wide.
// ---------------------------------------------------------------------------
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName);
#define CREATE_EVENT_MANUAL_RESET 0x00000001
// The two flags carry what CreateEventW takes as two BOOLs: a manual-reset event that starts
// signalled is 0x1 | 0x2 = 0x3, and 0 means auto-reset and unsignalled.
#define CREATE_EVENT_INITIAL_SET 0x00000002
HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess);
HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// An auto-reset event lets one waiter through and then clears itself; a manual-reset event stays
// signalled and releases all waiters until ResetEvent. Setting an event that is already set is not
// counted, so two quick calls may wake an auto-reset waiter once.
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);
BOOL WINAPI PulseEvent(HANDLE hEvent);

// If the name exists already, the call still succeeds with a handle to the existing mutex, and
// GetLastError gives ERROR_ALREADY_EXISTS. bInitialOwner has no effect then, so the caller must
// wait before it may assume ownership.
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001
// Creates the mutex, or opens the existing one with the rights asked for.
HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess);
HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Only the owning thread can release, once for each time it acquired the mutex, counting both
// initial ownership and successful waits.
BOOL WINAPI ReleaseMutex(HANDLE hMutex);

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                               LPCWSTR lpName);
HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// A release that would pass the maximum fails and adds nothing: with a maximum of 5 and a count of
// 4, releasing 2 leaves the count at 4.
BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// These aliases are plain token replacement, so a C++ method named CreateEvent is renamed too. Its
// declaration and its callers must both see this header, or neither, to agree on the name.
#define CreateEvent CreateEventW
#define OpenEvent OpenEventW
#define CreateMutex CreateMutexW
#define OpenMutex OpenMutexW
#define CreateSemaphore CreateSemaphoreW
#define OpenSemaphore OpenSemaphoreW

// ---------------------------------------------------------------------------
// Processes and threads. Threads run locally; their handles are host objects,
// signalled when the thread ends, so they mix with events in any wait.
// ---------------------------------------------------------------------------
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;
#define CREATE_SUSPENDED 0x00000004
// This is an ordinary exit code value too: a thread that returns 259 looks as if it were still
// running. Wait on the handle to learn whether it has ended, then read the code.
#define STILL_ACTIVE 259L
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE (-15)
#define NORMAL_PRIORITY_CLASS 0x00000020
#define CREATE_NEW_CONSOLE 0x00000010

// The new thread may start before this call returns, so what lpParameter points to must be ready
// beforehand and outlive its use there. Closing the returned handle does not stop the thread.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
DWORD WINAPI ResumeThread(HANDLE hThread);
// The attribute lets the compiler drop whatever follows a call, so an implementation that returned
// would run into undefined behaviour.
[[noreturn]] VOID WINAPI ExitThread(DWORD dwExitCode);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
int WINAPI GetThreadPriority(HANDLE hThread);
HANDLE WINAPI GetCurrentThread();
DWORD WINAPI GetCurrentThreadId();
HANDLE WINAPI GetCurrentProcess();
DWORD WINAPI GetCurrentProcessId();
DWORD WINAPI GetProcessId(HANDLE Process);
HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);

// Programs run as processes of this machine, started without a shell: the
// application (or the command line's first word) is the program's path.
// The process handle is signalled when the program ends; the thread handle
// stands for its first thread.
typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;
// The layout adds up as cb and padding 8, three pointers 24, eight DWORDs 32, two WORDs and
// padding 8, and four pointers 32, which makes 104. Callers zero the structure and set cb to this
// size before CreateProcessW.
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW is 104 bytes on x64");
typedef struct _PROCESS_INFORMATION {
    // After a successful start the caller owns both handles and closes each of them, even if it
    // uses only one.
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;
static_assert(sizeof(PROCESS_INFORMATION) == 24, "PROCESS_INFORMATION is 24 bytes on x64");
#define DETACHED_PROCESS 0x00000008
#define CREATE_NO_WINDOW 0x08000000
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
// lpCommandLine is a non-const pointer because the call may write to the text while parsing it, so
// pass a writable buffer and not a string literal.
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);
#define CreateProcess CreateProcessW
#define STARTUPINFO STARTUPINFOW
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
DWORD WINAPI GetCurrentProcessorNumber();
BOOL WINAPI SwitchToThread();

// Queues a user APC to a thread of this process; it runs in an alertable wait.
typedef VOID(WINAPI* PAPCFUNC)(ULONG_PTR Parameter);
// Queuing alone runs nothing: the target thread has to enter SleepEx or one of the Ex waits with
// bAlertable TRUE, which then returns WAIT_IO_COMPLETION after the routine has run. dwData is
// passed on as a bare number, so memory it refers to must last until then.
DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);

// ---------------------------------------------------------------------------
// Thread-local storage and critical sections (local to the process)
// ---------------------------------------------------------------------------
#define TLS_OUT_OF_INDEXES ((DWORD)0xFFFFFFFF)
// Failure is TLS_OUT_OF_INDEXES, not 0, because 0 is a valid index.
DWORD WINAPI TlsAlloc();
BOOL WINAPI TlsFree(DWORD dwTlsIndex);
// A null result may be a stored null or a slot the thread has not yet set, so code that allocates
// on first use must treat both as empty.
LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex);
BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);

typedef struct _RTL_CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;  // the lock itself, made by InitializeCriticalSection
    ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 40, "CRITICAL_SECTION is 40 bytes on x64");

VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Entering is recursive for the owning thread, so each Enter or successful TryEnter needs its own
// Leave; after two entries, one Leave still keeps other threads out.
VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---------------------------------------------------------------------------
// Interlocked operations
// ---------------------------------------------------------------------------
// (the kernel headers define the same set; a translation unit sees one of them)
#ifndef KeMemoryBarrier
FORCEINLINE LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// The new value is returned, which is what reference counts need: going from 1 to 0 returns 0 to
// exactly one thread, and that thread may free the object.
FORCEINLINE LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Unlike the increment and decrement above, this returns the value from before the addition: with
// 5 stored and 3 added it returns 5 and leaves 8.
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // When the values differ, the builtin stores the value it found into comparand, here the
    // function's own copy; when they match, comparand already equals the old value. Returning it
    // therefore gives the old value in both cases. With comparand 5 and exchange 9, a stored 5
    // becomes 9 and 5 is returned, while a stored 7 stays and 7 is returned. The false argument
    // asks for the strong form, which does not fail spuriously, so callers need no retry for that.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
FORCEINLINE LONG64 InterlockedIncrement64(LONG64 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Success shows as a result equal to the comparand passed in. For one-time setup with a null
// comparand, a null result means this thread installed its pointer; otherwise the result is the
// pointer already there, and the caller discards its own.
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#endif

// ---------------------------------------------------------------------------
// Modules: shared libraries loaded by path; DllMain (an exported C function)
// gets process and thread attach and detach calls.
// ---------------------------------------------------------------------------
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
// The return value matters for DLL_PROCESS_ATTACH, where FALSE makes the load fail; for the other
// reasons it is ignored.
typedef BOOL(WINAPI* PDLL_MAIN)(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// The name is narrow text although the module calls around it take wide strings. The result has to
// be cast to the function's exact type, calling convention included, since the compiler can't
// check it.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// This adds no reference to the module, so its result must not be passed to FreeLibrary, which
// would drop a reference held by someone else.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);
#define LoadLibrary LoadLibraryW
#define GetModuleHandle GetModuleHandleW
#define GetModuleFileName GetModuleFileNameW

// ---------------------------------------------------------------------------
// Memory. VirtualAlloc memory is shared with the host, so drivers work on it
// in place; heap memory is the process's own.
// ---------------------------------------------------------------------------
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE_READWRITE 0x40
LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
// MEM_RELEASE needs the base address that VirtualAlloc returned and a size of 0; MEM_DECOMMIT
// takes a range and keeps the addresses reserved.
BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
BOOL WINAPI VirtualLock(LPVOID lpAddress, SIZE_T dwSize);
BOOL WINAPI VirtualUnlock(LPVOID lpAddress, SIZE_T dwSize);

#define HEAP_ZERO_MEMORY 0x00000008
HANDLE WINAPI GetProcessHeap();
LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
// The block may move. On failure the result is null and the old block stays allocated, so keep the
// old pointer until the result has been checked, or the block leaks.
LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Success is null and failure returns the handle itself, the reverse of HeapFree, whose BOOL is
// nonzero on success. GlobalFree follows the same pattern as this call.
HLOCAL WINAPI LocalFree(HLOCAL hMem);
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
LPVOID WINAPI GlobalLock(HGLOBAL hMem);
BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);
SIZE_T WINAPI GlobalSize(HGLOBAL hMem);

#define ZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define CopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
// Only this form allows source and destination to overlap, since it maps to memmove; CopyMemory
// maps to memcpy, where overlap is undefined.
#define MoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define FillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define SecureZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#ifndef RtlZeroMemory
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#endif

// ---------------------------------------------------------------------------
// Files and devices
// ---------------------------------------------------------------------------
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;      // the request's status (an NTSTATUS), STATUS_PENDING while it runs
    ULONG_PTR InternalHigh;  // bytes transferred
    // The pair forms one 64-bit file position, low half first: position 0x100000200 is Offset
    // 0x200 with OffsetHigh 1. Pointer shares the same 8 bytes, so writing it overwrites both
    // halves.
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == 32, "OVERLAPPED is 32 bytes on x64");

typedef VOID(WINAPI* LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwErrorCode, DWORD dwNumberOfBytesTransfered,
                                                      LPOVERLAPPED lpOverlapped);

// Only the low 32 bits of Internal are compared with the pending status 0x103. True means
// finished, not succeeded, because an error status differs from 0x103 too, and so does a zeroed
// structure that was never submitted.
#define HasOverlappedIoCompleted(lpOverlapped) (((DWORD)(lpOverlapped)->Internal) != 0x00000103L)

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
// Its bit equals GENERIC_WRITE, and FILE_FLAG_WRITE_THROUGH equals GENERIC_READ. Access and flags
// are both DWORD parameters of CreateFileW, so swapping them compiles silently.
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#ifndef FILE_READ_DATA
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#endif
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | SYNCHRONIZE | 0x88)
// The sum is 0x00020000 | 0x2 | 0x00100000 | 0x116 = 0x00120116; the write-data bit is already
// part of 0x116. FILE_GENERIC_READ comes to 0x00120089 in the same way.
#define FILE_GENERIC_WRITE (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | SYNCHRONIZE | 0x116)

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// On an overlapped handle, FALSE with ERROR_IO_PENDING means the request was accepted. The buffer
// and the OVERLAPPED must then stay in place, unused by other requests, until it completes.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped);
// The completion routine runs on the thread that issued the read, and only while that thread is in
// an alertable wait.
BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
// With bWait FALSE, a request still running gives FALSE and ERROR_IO_INCOMPLETE, which is not a
// failure of the request itself.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);
BOOL WINAPI GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                  DWORD dwMilliseconds, BOOL bAlertable);
BOOL WINAPI CancelIo(HANDLE hFile);
// Cancelling only asks for the request to stop; it may still finish normally. Wait for its
// completion before freeing the buffer or the OVERLAPPED. A null lpOverlapped selects all of the
// process's requests on the handle.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
BOOL WINAPI GetDevicePowerState(HANDLE hDevice, BOOL* pfOn);
#define CreateFile CreateFileW

// ---------------------------------------------------------------------------
// Time, environment and the console
// ---------------------------------------------------------------------------
DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();
// The count is in ticks, so divide a difference by the QueryPerformanceFrequency value: 5,000
// ticks at 10,000,000 per second are 0.5 ms. Multiply before an integer division, or short spans
// become 0.
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
VOID WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
VOID WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
VOID WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
// The result has two meanings. For the value "abc", a buffer of 4 returns 3, the length without
// the NUL, while a buffer of 2 returns 4, the size needed with it. A result not below nSize
// therefore means the text did not fit.
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
LPWSTR WINAPI GetCommandLineW();
VOID WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
VOID WINAPI OutputDebugStringA(LPCSTR lpOutputString);
#define OutputDebugString OutputDebugStringW

// ---------------------------------------------------------------------------
// Text conversion (UTF-8 stands for every code page)
// ---------------------------------------------------------------------------
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
// A length of -1 converts up to and including the NUL, so "abc" gives 4; a length of 3 gives 3 and
// leaves the output unterminated. Passing 0 for cchWideChar returns the size needed and writes
// nothing.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

int WINAPI lstrlenW(LPCWSTR lpString);
int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
// iMaxLength counts the NUL, so 4 keeps at most three characters.
LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2);
LPWSTR WINAPI CharLowerW(LPWSTR lpsz);
LPWSTR WINAPI CharUpperW(LPWSTR lpsz);
#define lstrlen lstrlenW
#define lstrcmp lstrcmpW
#define lstrcmpi lstrcmpiW

// ---------------------------------------------------------------------------
// The event log: entries kept by the host in eventlog.txt of its state folder.
// ---------------------------------------------------------------------------
#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010
HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
#define RegisterEventSource RegisterEventSourceW
#define ReportEvent ReportEventW

// ---------------------------------------------------------------------------
// Resources of the program's own module: string tables and custom resources,
// registered by the module's compiled resource script.
// ---------------------------------------------------------------------------
int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
// The calls form a chain: this result goes to LoadResource, whose result goes to LockResource for
// the data pointer. SizeofResource takes the HRSRC from here, not the loaded handle, and the data
// has no terminator to rely on, so readers need that size.
HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
#define LoadString LoadStringW
#define FindResource FindResourceW
