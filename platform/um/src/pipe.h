// Named pipes inside the user-mode layer: which handles are pipes, so that
// the file calls route to them, and the overlapped requests on them, each
// run by a worker of this process as a blocking request to the host.
#pragma once

#include <windows.h>

namespace qtr5um {

bool IsPipeHandle(HANDLE handle);
void ForgetPipeHandle(HANDLE handle);
// CreateFileW on "\\.\pipe\<name>".
bool IsPipePath(LPCWSTR path);
HANDLE OpenPipe(LPCWSTR path, DWORD access, DWORD flags);
BOOL PipeRead(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);
BOOL PipeWrite(HANDLE pipe, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
// Cancels the overlapped pipe requests of this thread on the handle (or only
// the one of overlapped); false when there was none to cancel and one was named.
BOOL PipeCancel(HANDLE pipe, LPOVERLAPPED overlapped, bool thisThreadOnly);

}  // namespace qtr5um
