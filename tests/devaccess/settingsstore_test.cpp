// The per-user settings store against the machine's registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosttest.h"
#include "settingsstore.h"

namespace {

// Each test gets a new fixture object. `host` is declared before `store`, so it is constructed
// first and destroyed last.
class SettingsStoreTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;
    SettingsStore store;

    // Opens without creating, so asking does not disturb the tests that expect the key to be
    // absent.
    bool KeyExists() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, QTR5_SETTINGS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }

    void SetRaw(const WCHAR* name, DWORD type, const void* data, DWORD size) {
        HKEY key;
        // This call creates the key or opens the one that is there, so a value can be planted
        // without the store's defaults beside it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, QTR5_SETTINGS_KEY, 0, NULL, 0, KEY_WRITE, NULL, &key, NULL),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The stored value, or an empty vector with type REG_NONE when missing.
    std::vector<BYTE> Raw(const WCHAR* name, DWORD* type) {
        std::vector<BYTE> data(512);
        DWORD size = static_cast<DWORD>(data.size());
        *type = REG_NONE;
        HKEY key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, QTR5_SETTINGS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
        LSTATUS st = RegQueryValueExW(key, name, NULL, type, data.data(), &size);
        RegCloseKey(key);
        if (st != ERROR_SUCCESS) return {};
        // The query has put the value's real length in `size`, so the 512-byte buffer is cut to
        // exactly what is stored.
        data.resize(size);
        return data;
    }
};

TEST_F(SettingsStoreTest, FirstReadCreatesTheKeyWithItsDefaults) {
    ASSERT_FALSE(KeyExists());
    DWORD bufferSize = 0;
    EXPECT_EQ(store.ReadSetting(SETTING_ID_BUFFER_SIZE, &bufferSize, sizeof bufferSize), SETTING_OK);
    EXPECT_EQ(bufferSize, 2048u);
    struct Default {
        const WCHAR* name;
        DWORD type;
        std::vector<BYTE> bytes;
    };
    // The numbers are little-endian: 0x00, 0x08 is 0x0800 = 2048, and 0x44, 0xAC is 0xAC44 =
    // 44100.
    const Default defaults[] = {
        {QTR5_SETTING_SELECTED, REG_SZ, std::vector<BYTE>(256, 0)},
        {QTR5_SETTING_BUFFER_SIZE, REG_DWORD, {0x00, 0x08, 0, 0}},
        {QTR5_SETTING_SAMPLING_RATE, REG_DWORD, {0x44, 0xAC, 0, 0}},
        {QTR5_SETTING_BIT_DEPTH, REG_DWORD, {16, 0, 0, 0}},
        {QTR5_SETTING_FORMAT, REG_BINARY, {0}},
        {QTR5_SETTING_NOTIFY, REG_BINARY, {0}},
    };
    for (const Default& d : defaults) {
        DWORD type;
        EXPECT_EQ(Raw(d.name, &type), d.bytes);
        EXPECT_EQ(type, d.type);
    }
    DWORD type;
    EXPECT_TRUE(Raw(QTR5_SETTING_STREAMING, &type).empty());  // no default
    EXPECT_TRUE(Raw(TEXT(""), &type).empty());
}

TEST_F(SettingsStoreTest, DefaultSelectionReadsBackAsAFailure) {
    BYTE buffer[256];
    memset(buffer, 0xAB, sizeof buffer);
    // The default is 256 zero bytes, over the 128 that a selection may have when read back, so it
    // fails although the caller's buffer could hold it.
    EXPECT_EQ(store.ReadSetting(SETTING_ID_SELECTED, buffer, sizeof buffer), SETTING_VALUE_UNREADABLE);
    for (BYTE b : buffer) ASSERT_EQ(b, 0xAB);  // the caller's buffer is untouched
}

TEST_F(SettingsStoreTest, ShortBufferIsRefusedAfterTheKeyIsMade) {
    BYTE buffer[100];
    // The size check comes after the key is made. The argument checks in the next test come before
    // it and leave no key.
    EXPECT_EQ(store.ReadSetting(SETTING_ID_SELECTED, buffer, sizeof buffer), SETTING_BAD_ARGUMENTS);
    EXPECT_TRUE(KeyExists());
}

TEST_F(SettingsStoreTest, BadArgumentsAreRefused) {
    DWORD value = 0;
    // Each call has one bad argument and is otherwise valid, so each check is tested alone.
    EXPECT_EQ(store.ReadSetting(-1, &value, 4), SETTING_BAD_ARGUMENTS);
    EXPECT_EQ(store.ReadSetting(1, NULL, 4), SETTING_BAD_ARGUMENTS);
    EXPECT_EQ(store.ReadSetting(1, &value, 0), SETTING_BAD_ARGUMENTS);
    EXPECT_EQ(store.WriteSetting(-1, &value, 4), SETTING_BAD_ARGUMENTS);
    EXPECT_EQ(store.WriteSetting(1, NULL, 4), SETTING_BAD_ARGUMENTS);
    EXPECT_EQ(store.WriteSetting(1, &value, 0), SETTING_BAD_ARGUMENTS);
    EXPECT_FALSE(KeyExists());
}

// A stored value that does not fit its row, or fits but is of another type,
// leaves the caller's default in place.
TEST_F(SettingsStoreTest, UnreadableValuesLeaveTheBufferAlone) {
    struct Case {
        const char* what;
        int id;
        const WCHAR* name;
        DWORD type;
        std::vector<BYTE> stored;
    };
    // The first three values have the wrong length for their row. The last two have the right
    // length, 4 bytes and 1 byte, so the type alone must get them refused.
    const Case cases[] = {
        {"rate stored as text", SETTING_ID_SAMPLING_RATE, QTR5_SETTING_SAMPLING_RATE, REG_SZ, {'4', 0, '8', 0, 0, 0}},
        {"size stored as 8 bytes",
         SETTING_ID_BUFFER_SIZE,
         QTR5_SETTING_BUFFER_SIZE,
         REG_DWORD,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"format stored as a DWORD", SETTING_ID_FORMAT, QTR5_SETTING_FORMAT, REG_DWORD, {2, 0, 0, 0}},
        {"rate stored as text that fits", SETTING_ID_SAMPLING_RATE, QTR5_SETTING_SAMPLING_RATE, REG_SZ, {'4', 0, 0, 0}},
        {"format stored as a one-byte DWORD", SETTING_ID_FORMAT, QTR5_SETTING_FORMAT, REG_DWORD, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetRaw(c.name, c.type, c.stored.data(), static_cast<DWORD>(c.stored.size()));
        DWORD value = 0xCAFEF00D;
        EXPECT_EQ(store.ReadSetting(c.id, &value, sizeof value), SETTING_VALUE_UNREADABLE);
        EXPECT_EQ(value, 0xCAFEF00Du);
    }
}

TEST_F(SettingsStoreTest, MissingValueAnswersUnreadable) {
    // With the key in place, the answer concerns the value itself: streaming is the setting that
    // gets no default.
    ASSERT_TRUE(store.CreateDefaultSettings());
    DWORD streaming = 5;
    EXPECT_EQ(store.ReadSetting(SETTING_ID_STREAMING, &streaming, sizeof streaming), SETTING_VALUE_UNREADABLE);
    EXPECT_EQ(streaming, 5u);
}

TEST_F(SettingsStoreTest, SelectedReadsBackUpToItsRowSize) {
    ASSERT_TRUE(store.CreateDefaultSettings());
    // 63 characters and the terminator make 64 * 2 = 128 bytes, the longest selection that reads
    // back. One more character makes 130.
    std::u16string fits(63, u'A');
    EXPECT_EQ(store.WriteSetting(SETTING_ID_SELECTED, fits.c_str(), 128), SETTING_OK);
    WCHAR read[128];
    memset(read, 0xFF, sizeof read);
    EXPECT_EQ(store.ReadSetting(SETTING_ID_SELECTED, read, sizeof read), SETTING_OK);
    EXPECT_EQ(std::u16string(read), fits);
    std::u16string tooLong(64, u'B');
    // Writing does not apply the limit that reading does: the 130 bytes are stored with
    // SETTING_OK, and the failure shows up at the next read, which leaves the earlier text in
    // `read`.
    EXPECT_EQ(store.WriteSetting(SETTING_ID_SELECTED, tooLong.c_str(), 130), SETTING_OK);
    EXPECT_EQ(store.ReadSetting(SETTING_ID_SELECTED, read, sizeof read), SETTING_VALUE_UNREADABLE);
    EXPECT_EQ(std::u16string(read), fits);
}

TEST_F(SettingsStoreTest, WritesNeedTheKeyAndIgnoreUnknownIds) {
    DWORD rate = 48000;
    // A write does not create the key. Some read of a known setting, or CreateDefaultSettings, has
    // to come first.
    EXPECT_EQ(store.WriteSetting(SETTING_ID_BUFFER_SIZE, &rate, sizeof rate), SETTING_KEY_NOT_OPENED);
    EXPECT_FALSE(KeyExists());
    EXPECT_EQ(store.WriteSetting(5, &rate, sizeof rate), SETTING_OK);  // no row: nothing happens
    EXPECT_FALSE(KeyExists());
    DWORD value = 77;
    // An unknown id answers SETTING_OK without filling the value, so a caller cannot take that
    // result as proof that something was read.
    EXPECT_EQ(store.ReadSetting(5, &value, sizeof value), SETTING_OK);
    EXPECT_EQ(value, 77u);
    EXPECT_FALSE(KeyExists());
    ASSERT_TRUE(store.CreateDefaultSettings());
    EXPECT_EQ(store.WriteSetting(SETTING_ID_SAMPLING_RATE, &rate, sizeof rate), SETTING_OK);
    DWORD back = 0;
    EXPECT_EQ(store.ReadSetting(SETTING_ID_SAMPLING_RATE, &back, sizeof back), SETTING_OK);
    EXPECT_EQ(back, 48000u);
}

TEST_F(SettingsStoreTest, CreateDefaultsLeavesAnExistingKeyAlone) {
    DWORD size = 512;
    SetRaw(QTR5_SETTING_BUFFER_SIZE, REG_DWORD, &size, sizeof size);
    // FALSE here means that the key was already there. No missing defaults are added: 512 stays as
    // {0, 2, 0, 0} and the sampling rate remains absent.
    EXPECT_FALSE(store.CreateDefaultSettings());
    DWORD type;
    EXPECT_EQ(Raw(QTR5_SETTING_BUFFER_SIZE, &type), (std::vector<BYTE>{0, 2, 0, 0}));
    EXPECT_TRUE(Raw(QTR5_SETTING_SAMPLING_RATE, &type).empty());
}

TEST_F(SettingsStoreTest, KeyThatCannotBeCreatedAnswersNotCreated) {
    // A volatile parent refuses the persistent settings key.
    HKEY vora;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("SOFTWARE\\VORA"), 0, NULL, REG_OPTION_VOLATILE, KEY_WRITE, NULL,
                              &vora, NULL),
              ERROR_SUCCESS);
    // A volatile key outlives its handle, so the parent is still there when the store tries to
    // create its key below.
    RegCloseKey(vora);
    DWORD value = 1;
    EXPECT_EQ(store.ReadSetting(SETTING_ID_BUFFER_SIZE, &value, sizeof value), SETTING_KEY_NOT_CREATED);
    EXPECT_EQ(value, 1u);
}

// Runs in the child process with the rate as text in `arg`; the returned number is what the
// parent's Wait sees. The write needs an existing key, so the parent must have made it.
QTR5_CHILD_SCENARIO(WriteRate) {
    SettingsStore store;
    DWORD rate = static_cast<DWORD>(std::stoul(arg));
    return store.WriteSetting(SETTING_ID_SAMPLING_RATE, &rate, sizeof rate) == SETTING_OK ? 0 : 1;
}

TEST_F(SettingsStoreTest, ValueWrittenByOneProcessIsReadByAnother) {
    DWORD rate = 0;
    // Besides checking the default, this read creates the key that the child writes into.
    ASSERT_EQ(store.ReadSetting(SETTING_ID_SAMPLING_RATE, &rate, sizeof rate), SETTING_OK);
    EXPECT_EQ(rate, 44100u);
    qtr5test::Child child("WriteRate", "96000");
    ASSERT_EQ(child.Wait(), 0);
    // The same store object answered 44100 before, so this also shows that a read goes back to the
    // registry and does not repeat an earlier answer.
    EXPECT_EQ(store.ReadSetting(SETTING_ID_SAMPLING_RATE, &rate, sizeof rate), SETTING_OK);
    EXPECT_EQ(rate, 96000u);
}

}  // namespace
