// Device-list rows: each "&" doubled so that prefix processing shows one.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "devicelisttext.h"

namespace {

std::u16string RowText(const std::u16string& description) {
    WCHAR text[DEVICE_ROW_TEXT_CHARS];
    MakeDeviceRowText(description.c_str(), text);
    return text;
}

TEST(DeviceListTextTest, AmpersandsAreDoubledAndTheRowStaysInItsBuffer) {
    EXPECT_EQ(RowText(u"QTR-5 A&B"), u"QTR-5 A&&B");
    EXPECT_EQ(RowText(u"&&"), u"&&&&");
    EXPECT_EQ(RowText(u""), u"");
    // 127 ampersands, the longest description, fill the row exactly.
    EXPECT_EQ(RowText(std::u16string(127, u'&')), std::u16string(254, u'&'));
    // Longer text is cut, never half an escape.
    const std::u16string cut = RowText(std::u16string(300, u'&'));
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_EQ(RowText(std::u16string(254, u'x') + u"&"), std::u16string(254, u'x'));
}

}  // namespace
