// What the build's resource compiler (cmake/ResourceCompiler.cmake) makes of
// a program's resource script: a table of its resources, registered with the
// module before the program's own code runs. Not for package code.
#pragma once

#include <windef.h>

struct CompiledResource {
    UINT type;          // RT_STRING, or 0 for a named type
    LPCWSTR typeName;   // "REGISTRY", "TYPELIB", ...
    UINT id;
    const void* data;   // UTF-16 text for strings, the file's bytes otherwise
    DWORD size;         // bytes
};

void RegisterCompiledResources(const CompiledResource* resources, DWORD count);
