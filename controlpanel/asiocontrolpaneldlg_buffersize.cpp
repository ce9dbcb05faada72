// The main dialog's buffer-size slider over the sizes the selected unit's
// bus speed and rate allow, and the bit-depth combo it never shows.
#include "asiocontrolpaneldlg.h"

#include <stdio.h>

#include "buffersizelist.h"
#include "controlpaneltables.h"
#include "controlpaneltrace.h"

// The step depends on the unit's kind and on currentRate, so the rate has to be refreshed first;
// SelectDevice calls RefreshSampleRate before RefreshBufferSize for this. Without a selected unit
// the step is 0, which yields an empty list.
WORD CAsioControlPanelDlg::CurrentStep() {
    DevInfoItem* item = SelectedItem();
    return item ? static_cast<WORD>(GetBufferGranularity(item->kind, currentRate)) : 0;
}

BOOL CAsioControlPanelDlg::BuildBufferSizeList(_In_ WORD step) {
    // The pointer and the count are cleared before the early returns, so a failure leaves an empty
    // list and not a freed array. The count is set again only once the array is filled: a count
    // above 0 means bufferSizes can be indexed.
    delete[] bufferSizes;
    bufferSizes = NULL;
    bufferSizeCount = 0;
    const UINT count = BufferSizeCount(step);
    if (count == 0) return FALSE;
    bufferSizes = new (std::nothrow) WORD[count];
    if (!bufferSizes) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DIALOG, "no memory for %u buffer sizes", count);
        return FALSE;
    }
    FillBufferSizes(step, bufferSizes);
    bufferSizeCount = count;
    return TRUE;
}

void CAsioControlPanelDlg::RefreshBufferSize() {
    if (!SelectedItem()) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DIALOG, "no unit: no buffer sizes");
        // Step 0 has no entries, so this call just frees the previous unit's list.
        BuildBufferSizeList(0);
        ShowBufferSize(0, 0);
        return;
    }
    const WORD step = CurrentStep();
    BuildBufferSizeList(step);
    ULONG stored = 0;
    settings.ReadSetting(SETTING_ID_BUFFER_SIZE, &stored, sizeof stored);
    const ULONG rounded = FindNearestBufferSize(stored, bufferSizes, bufferSizeCount, NULL);
    currentBufferSize = rounded;
    // Only a stored size the slider does not offer is written back.
    if (bufferSizeCount != 0 && rounded != stored) WriteAndSignal(SETTING_ID_BUFFER_SIZE, &rounded, sizeof rounded);
    // Slider positions are indexes into bufferSizes, not samples: 10 entries give the range 0 to
    // 9. An empty list keeps the upper end at 0 instead of -1.
    bufferSlider.SetRange(0, bufferSizeCount ? static_cast<int>(bufferSizeCount) - 1 : 0, TRUE);
    ShowBufferSize(currentBufferSize, step);
}

// With commit FALSE only the text and the slider follow; nothing is stored or signalled. With
// commit TRUE the size is written if it differs from currentBufferSize.
void CAsioControlPanelDlg::SetBufferSize(_In_ WORD size, _In_ BOOL commit) {
    if (!SelectedItem()) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DIALOG, "no unit for buffer size %u", size);
        return;
    }
    const WORD step = CurrentStep();
    const ULONG chosen = FindNearestBufferSize(size, bufferSizes, bufferSizeCount, NULL);
    if (commit && chosen != currentBufferSize) {
        WriteAndSignal(SETTING_ID_BUFFER_SIZE, &chosen, sizeof chosen);
        // Kept at once: without the watcher's report a second move back to
        // the old size would otherwise compare against a stale value.
        currentBufferSize = chosen;
    }
    ShowBufferSize(chosen, step);
}

void CAsioControlPanelDlg::ShowBufferSize(_In_ ULONG size, _In_ ULONG step) {
    const BOOL enable = size != 0 && step != 0 && bufferSizeCount != 0;
    bufferSlider.EnableWindow(enable);
    if (!enable) {
        SetDlgItemText(IDC_BUFFER_SIZE_TEXT, TEXT("----"));
        bufferSlider.SetPos(0);
        return;
    }
    int index = 0;
    const WORD value = FindNearestBufferSize(size, bufferSizes, bufferSizeCount, &index);
    WCHAR text[32];
    swprintf_s(text, TEXT("%lu Samples"), static_cast<ULONG>(value));
    SetDlgItemText(IDC_BUFFER_SIZE_TEXT, text);
    bufferSlider.SetPos(index);
}

void CAsioControlPanelDlg::OnHScroll(_In_ UINT code, _In_ UINT position, _In_opt_ CScrollBar* scrollBar) {
    if (bufferSizeCount != 0) {
        switch (code) {
        case TB_THUMBTRACK:
        case TB_THUMBPOSITION:
            // The message carries a position only for the two thumb codes. Dragging
            // (TB_THUMBTRACK) previews, and letting go (TB_THUMBPOSITION) commits, so one drag
            // causes at most one write.
            if (position < bufferSizeCount) SetBufferSize(bufferSizes[position], code == TB_THUMBPOSITION);
            break;
        case TB_LINEUP:
        case TB_LINEDOWN:
        case TB_PAGEUP:
        case TB_PAGEDOWN:
        case TB_TOP:
        case TB_BOTTOM: {
            // For keys and channel clicks the slider has already moved, so its new position is
            // read from the control and committed at once.
            const int current = bufferSlider.GetPos();
            if (current >= 0 && static_cast<UINT>(current) < bufferSizeCount) SetBufferSize(bufferSizes[current], TRUE);
            break;
        }
        default:
            break;
        }
    }
    CDialog::OnHScroll(code, position, scrollBar);
}

void CAsioControlPanelDlg::OnBitDepthSelChange() {
    const int row = bitDepthCombo.GetCurSel();
    // GetCurSel gives -1 when nothing is selected; choosing the current row again writes nothing.
    if (row < 0 || row == bitDepthSelection || row >= BIT_DEPTH_ROWS) return;
    const BitDepthRow& depth = BitDepthTable[row];
    if (depth.bits == 0 || depth.format == 0xFF) return;
    bitDepthSelection = row;
    currentFormat = depth.format;
    currentBitDepth = depth.bits;
    currentSampleType = depth.sampleType;
    // Stored without a signal: the one signal follows the format write below, when both values are
    // in place. Row 1, for example, stores 32 bits and then the PCM format.
    settings.WriteSetting(SETTING_ID_BIT_DEPTH, &currentBitDepth, sizeof currentBitDepth);
    WriteAndSignal(SETTING_ID_FORMAT, &currentFormat, sizeof currentFormat);
}
