// What the build's resource compiler (cmake/ResourceCompiler.cmake) makes of
// a program's resource script: a table of its resources, registered with the
// module before the program's own code runs. Not for package code.
#pragma once

#include <windef.h>

struct CompiledResource {
    UINT type;         // RT_STRING, or 0 for a named type
    LPCWSTR typeName;  // "REGISTRY", "TYPELIB", ...
    UINT id;
    const void* data;  // UTF-16 text for strings, the file's bytes otherwise
    DWORD size;        // bytes
};

void RegisterCompiledResources(const CompiledResource* resources, DWORD count);

// A DIALOGEX resource as the script gives it: registered as RT_DIALOG in the
// extended binary template layout that dialog creation reads.
struct CompiledDialogItem {
    LPCWSTR className;  // "Static", "msctls_trackbar32", ...
    LPCWSTR text;
    DWORD id;
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
};
struct CompiledDialog {
    UINT id;
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
    LPCWSTR caption;
    WORD pointSize;  // with DS_SETFONT
    WORD weight;
    BYTE italic;
    BYTE charset;
    LPCWSTR face;
    const CompiledDialogItem* items;
    WORD count;
};
void RegisterCompiledDialog(const CompiledDialog& dialog);
// The same layout, for templates a program builds in memory (message boxes).
// Answers the template's bytes; they must outlive the dialogs made from them.
const void* BuildDialogTemplate(const CompiledDialog& dialog);
