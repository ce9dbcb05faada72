/*
 * Copies a description into a fixed row buffer, doubling each "&".
 */
#include "devicelisttext.h"

VOID MakeDeviceRowText(_In_z_ LPCWSTR description, _Out_writes_(DEVICE_ROW_TEXT_CHARS) LPWSTR text) {
    size_t next = 0;
    for (LPCWSTR at = description; *at; ++at) {
        const size_t needed = *at == '&' ? 2 : 1;
        // A pair goes in whole or not at all, with room kept for the NUL: at 254, "&" stops the
        // copy but a plain character still fits.
        if (next + needed >= DEVICE_ROW_TEXT_CHARS) break;
        text[next++] = *at;
        if (*at == '&') text[next++] = '&';
    }
    text[next] = 0;
}
