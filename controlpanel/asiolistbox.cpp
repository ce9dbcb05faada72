/*
 * Paints one row of the device list each time the control asks for it. The row's text comes from
 * the list itself, while the bold font depends on the dialog's activeDevice, read through a
 * pointer at paint time. A change of that value therefore shows only after the list is
 * invalidated, as SelectDevice does.
 */
#include "asiolistbox.h"

#include "devicelisttext.h"

void CAsioListBox::DrawItem(_In_ LPDRAWITEMSTRUCT item) {
    if (GetCount() <= 0 || item->itemID == (UINT)-1) return;
    const int row = static_cast<int>(item->itemID);
    WCHAR text[DEVICE_ROW_TEXT_CHARS] = {};
    if (GetTextLen(row) >= DEVICE_ROW_TEXT_CHARS) return;
    GetText(row, text);

    CDC dc;
    dc.Attach(item->hDC);
    const COLORREF keptText = dc.GetTextColor();
    const COLORREF keptBackground = dc.GetBkColor();
    if (item->itemState & ODS_SELECTED) {
        dc.SetTextColor(GetSysColor(COLOR_HIGHLIGHTTEXT));
        dc.SetBkColor(GetSysColor(COLOR_HIGHLIGHT));
        dc.FillSolidRect(&item->rcItem, GetSysColor(COLOR_HIGHLIGHT));
    } else {
        dc.FillSolidRect(&item->rcItem, keptBackground);
    }
    if (item->itemState & ODS_FOCUS) dc.DrawFocusRect(&item->rcItem);

    CFont bold;
    HGDIOBJ previousFont = NULL;
    if (activeDeviceRef && *activeDeviceRef >= 0 && *activeDeviceRef == row) {
        LOGFONTW font = {};
        if (dc.GetCurrentFont()->GetLogFont(&font)) {
            font.lfWeight = ACTIVE_ROW_FONT_WEIGHT;
            if (bold.CreateFontIndirect(&font)) previousFont = SelectObject(dc, bold);
        }
    }
    RECT rect = item->rcItem;
    dc.DrawText(text, -1, &rect, DT_SINGLELINE | DT_VCENTER);
    // The bold font must leave the device context before its destructor runs, since GDI does not
    // delete a selected font.
    if (previousFont) SelectObject(dc, previousFont);
    dc.SetTextColor(keptText);
    dc.SetBkColor(keptBackground);
    // The control owns the handle; without Detach the CDC destructor would delete it.
    dc.Detach();
}
