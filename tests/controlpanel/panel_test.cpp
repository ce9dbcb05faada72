// The control panel's dialog over zero to three units: the list, the stored
// selection, the rate combo, the buffer-size slider, and what it writes.
#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <asiocontrol.h>
#include <buffergranularity.h>
#include <deviceaccessmutex.h>
#include <namedeventset.h>
#include <settingsnames.h>

#include "asiohostprogress.h"
#include "asiolistbox.h"
#include "buffersizelist.h"
#include "hosttest.h"
#include "panelmachine.h"
#include "programs.h"
#include "resource.h"

namespace {

using paneltest::PanelMachine;
using qtr5test::BusSpeed;

constexpr char16_t kInUse[] =
    u"Sound device is in use. You must close any application using this sound device before changing this setting.\n";

std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The events of a listening ASIO driver, so that the panel's signals are seen.
class ListeningDriver {
public:
    ListeningDriver() { EXPECT_TRUE(CreateNamedEvents(&events)); }
    ~ListeningDriver() { CloseNamedEvents(&events); }
    bool Signalled() { return WaitForSingleObject(events.changedEvent, 0) == WAIT_OBJECT_0; }
    // The panel signals after it wrote the value a test may have seen already.
    bool SignalledSoon() { return WaitForSingleObject(events.changedEvent, 30000) == WAIT_OBJECT_0; }
    NamedEventSet events;
};

class PanelTest : public ::testing::Test {
protected:
    PanelMachine panel;

    std::u16string Id(int unit) { return panel.InstanceId(unit); }
};

TEST_F(PanelTest, WithNoUnitTheListIsEmptyAndEveryControlRests) {
    panel.Open();
    EXPECT_TRUE(panel.Rows().empty());
    EXPECT_EQ(panel.Text(IDC_SETTING_GROUP), u"Setting");
    EXPECT_FALSE(panel.Enabled(IDC_SAMPLE_RATE_COMBO));
    EXPECT_FALSE(panel.Enabled(IDC_SAMPLE_RATE_LABEL));
    EXPECT_FALSE(panel.Enabled(IDC_BUFFER_SLIDER));
    EXPECT_EQ(panel.Text(IDC_BUFFER_SIZE_TEXT), u"----");
    EXPECT_EQ(panel.Text(IDC_INFORMATION), u"VORA QTR-5 Control Panel\r\nVersion 1.2.0.41  built 04/15/2016\r\n");
    EXPECT_EQ(paneltest::StoredSelection(), u"");
}

// Each write comes back as a rebuild through the key watcher: a rebuild that
// wrote unchanged values would rebuild forever.
TEST_F(PanelTest, ARebuildThatChangesNothingWritesNothing) {
    for (int units = 0; units < 3; ++units) {
        SCOPED_TRACE(units);
        if (units > 0) panel.Plug("SN" + std::to_string(units));
        panel.Open();
        EXPECT_FALSE(paneltest::KeyChangedDuring([&] { panel.Rebuild(); }));
        panel.Close();
    }
}

TEST_F(PanelTest, AnUnreadableStoredSelectionIsReplacedOnce) {
    panel.Plug("SN1");
    paneltest::StoreDword(SETTING_ID_BUFFER_SIZE, 256);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, QTR5_SETTINGS_KEY, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL),
              ERROR_SUCCESS);
    const std::u16string tooLong(80, u'X');  // longer than the store reads back
    RegSetValueExW(key, QTR5_SETTING_SELECTED, 0, REG_SZ, reinterpret_cast<const BYTE*>(tooLong.c_str()),
                   static_cast<DWORD>((tooLong.size() + 1) * 2));
    RegCloseKey(key);
    panel.Open();
    EXPECT_EQ(paneltest::StoredSelection(), Id(0));
    EXPECT_FALSE(paneltest::KeyChangedDuring([&] { panel.Rebuild(); }));
}

TEST_F(PanelTest, UnitsAreListedInSerialOrderWithTheStoredOneSelected) {
    const int c = panel.Plug("SN-C");
    const int a = panel.Plug("SN-A");
    const int b = panel.Plug("SN-B");
    (void)c;
    (void)a;
    paneltest::StoreSelection(Id(b));
    ListeningDriver driver;
    panel.Open();
    const std::vector<std::u16string> rows = panel.Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(panel.ListSelection(), 1);  // A, B, C
    EXPECT_EQ(panel.Text(IDC_SETTING_GROUP), rows[1]);
    EXPECT_EQ(paneltest::StoredSelection(), Id(b));
    EXPECT_FALSE(driver.Signalled());  // nothing changed

    panel.ChooseRow(2);
    EXPECT_EQ(paneltest::StoredSelection(), Id(c));
    EXPECT_TRUE(driver.SignalledSoon());
    EXPECT_EQ(panel.Text(IDC_SETTING_GROUP), rows[2]);
    EXPECT_EQ(panel.ShownRate(), 44100u);
    EXPECT_TRUE(panel.Enabled(IDC_SAMPLE_RATE_COMBO));
}

TEST_F(PanelTest, AStoredSelectionOfNoConnectedUnitGivesTheFirstRowAndStoresIt) {
    const int b = panel.Plug("SN-B");
    const int a = panel.Plug("SN-A");
    (void)b;
    paneltest::StoreSelection(u"USB\\VID_0000&PID_0000\\GONE");
    panel.Open();
    EXPECT_EQ(panel.ListSelection(), 0);
    EXPECT_EQ(paneltest::StoredSelection(), Id(a));
}

// Every row of both bus speeds' lists: the slider's positions and its first
// size for a stored size below every step.
TEST_F(PanelTest, TheSliderOffersTheSizesOfTheUnitsSpeedAndRate) {
    const struct {
        BusSpeed speed;
        UINT32 kind;
        const BufferGranularityEntry* list;
    } speeds[] = {{BusSpeed::Super, BUS_SPEED_SUPER, BufferGranularityTable.SuperSpeed},
                  {BusSpeed::High, BUS_SPEED_HIGH, BufferGranularityTable.HighSpeed}};
    for (const auto& speed : speeds) {
        const int unit = panel.Plug("SN-SPEED", speed.speed);
        paneltest::StoreSelection(Id(unit));
        panel.Open();
        for (const BufferGranularityEntry* row = speed.list; row->SampleRate != 0; ++row) {
            SCOPED_TRACE(testing::Message() << "kind " << speed.kind << " rate " << row->SampleRate);
            ASSERT_TRUE(panel.SetUnitRate(unit, row->SampleRate));
            paneltest::StoreDword(SETTING_ID_BUFFER_SIZE, 1);
            panel.Rebuild();
            EXPECT_EQ(panel.ShownRate(), row->SampleRate);
            EXPECT_EQ(paneltest::StoredDword(SETTING_ID_SAMPLING_RATE), row->SampleRate);
            EXPECT_EQ(panel.SliderMax(), static_cast<int>(BufferSizeCount(static_cast<WORD>(row->Step))) - 1);
            EXPECT_EQ(panel.SliderPos(), 0);
            EXPECT_EQ(paneltest::StoredDword(SETTING_ID_BUFFER_SIZE), row->Step);
            EXPECT_EQ(panel.Text(IDC_BUFFER_SIZE_TEXT), U16(std::to_string(row->Step) + " Samples"));
        }
        panel.Close();
        panel.Unplug(unit);
    }
}

TEST_F(PanelTest, DraggingShowsAndReleasingWritesOnceAndSignals) {
    const int unit = panel.Plug("SN1");  // SuperSpeed, 44100 Hz: step 24
    paneltest::StoreSelection(Id(unit));
    paneltest::StoreDword(SETTING_ID_BUFFER_SIZE, 256);
    ListeningDriver driver;
    panel.Open();
    ASSERT_EQ(panel.SliderMax(), 128);
    EXPECT_EQ(panel.Text(IDC_BUFFER_SIZE_TEXT), u"256 Samples");
    EXPECT_FALSE(driver.Signalled());

    EXPECT_FALSE(paneltest::KeyChangedDuring([&] { panel.DragThumb(16); }));  // 24, 32, ..., 512
    EXPECT_EQ(panel.Text(IDC_BUFFER_SIZE_TEXT), u"512 Samples");
    EXPECT_FALSE(driver.Signalled());

    panel.ReleaseThumb();
    EXPECT_EQ(paneltest::StoredDword(SETTING_ID_BUFFER_SIZE), 512u);
    EXPECT_TRUE(driver.SignalledSoon());
    EXPECT_FALSE(paneltest::KeyChangedDuring([&] { panel.EndTrack(); }));

    panel.Key(IDC_BUFFER_SLIDER, VK_RIGHT);
    EXPECT_EQ(paneltest::StoredDword(SETTING_ID_BUFFER_SIZE), 544u);
    EXPECT_TRUE(driver.SignalledSoon());
    panel.Key(IDC_BUFFER_SLIDER, VK_LEFT);  // back to a size written before: still written
    EXPECT_EQ(paneltest::StoredDword(SETTING_ID_BUFFER_SIZE), 512u);
    panel.Key(IDC_BUFFER_SLIDER, VK_HOME);
    EXPECT_EQ(paneltest::StoredDword(SETTING_ID_BUFFER_SIZE), 24u);
    EXPECT_EQ(panel.Text(IDC_BUFFER_SIZE_TEXT), u"24 Samples");
}

TEST_F(PanelTest, AStoredSizeTheSliderLacksIsRoundedAsTheDriverDoesAndWrittenBack) {
    const int unit = panel.Plug("SN1");
    ASSERT_TRUE(panel.SetUnitRate(unit, 88200));  // step 32
    paneltest::StoreDword(SETTING_ID_BUFFER_SIZE, 48);
    ListeningDriver driver;
    panel.Open();
    EXPECT_EQ(paneltest::StoredDword(SETTING_ID_BUFFER_SIZE), 64u);
    EXPECT_EQ(panel.Text(IDC_BUFFER_SIZE_TEXT), u"64 Samples");
    EXPECT_TRUE(driver.SignalledSoon());
}

TEST_F(PanelTest, UnitsPluggedAndUnpluggedWhileOpenComeAndGo) {
    const int first = panel.Plug("SN-A");
    panel.Open();
    ASSERT_EQ(panel.Rows().size(), 1u);
    const int second = panel.Plug("SN-B");
    EXPECT_TRUE(qtr5test::Eventually([&] { return panel.Rows().size() == 2; }));
    EXPECT_EQ(panel.ListSelection(), 0);
    panel.Unplug(first);
    EXPECT_TRUE(qtr5test::Eventually([&] { return panel.Rows().size() == 1; }));
    EXPECT_TRUE(qtr5test::Eventually([&] { return paneltest::StoredSelection() == Id(second); }));
    EXPECT_EQ(panel.ListSelection(), 0);
    panel.Unplug(second);
    EXPECT_TRUE(qtr5test::Eventually([&] { return panel.Rows().empty(); }));
    EXPECT_TRUE(qtr5test::Eventually([&] { return panel.Text(IDC_SETTING_GROUP) == u"Setting"; }));
    EXPECT_EQ(paneltest::StoredSelection(), u"");
}

TEST_F(PanelTest, AnOutsideChangeOfTheKeyIsFollowed) {
    panel.Plug("SN-A");
    const int b = panel.Plug("SN-B");
    panel.Open();
    ASSERT_EQ(panel.ListSelection(), 0);
    // As an ASIO driver falling back to another unit; written again until
    // seen, as the watcher arms its watch some time after the dialog starts.
    EXPECT_TRUE(qtr5test::Eventually([&] {
        paneltest::StoreSelection(Id(b));
        return panel.ListSelection() == 1;
    }));
}

TEST_F(PanelTest, ARateChangeGoesThroughTheServiceAndTheListKeepsItsRows) {
    panel.Plug("SN-A");
    const int b = panel.Plug("SN-B");
    paneltest::StoreSelection(Id(b));
    ASSERT_TRUE(panel.StartService());
    ListeningDriver driver;
    panel.Open();
    const std::vector<std::u16string> rows = panel.Rows();
    panel.ChooseRate(96000);
    EXPECT_TRUE(qtr5test::Eventually([&] { return paneltest::StoredDword(SETTING_ID_SAMPLING_RATE) == 96000; }));
    EXPECT_TRUE(driver.SignalledSoon());
    EXPECT_EQ(panel.ShownRate(), 96000u);
    // The filter was registered anew under its new name: no second row, the
    // same unit selected.
    EXPECT_TRUE(qtr5test::Eventually([&] { return panel.Rows() == rows; }));
    EXPECT_EQ(panel.ListSelection(), 1);
    EXPECT_EQ(paneltest::StoredSelection(), Id(b));
}

TEST_F(PanelTest, ARefusedRateChangeShowsTheMessageAndKeepsTheRate) {
    panel.Plug("SN-A");  // no service runs: every change is refused
    panel.Open();
    panel.ChooseRate(192000);
    EXPECT_EQ(panel.Messages(), kInUse);
    EXPECT_EQ(panel.ShownRate(), 44100u);
    EXPECT_TRUE(panel.Enabled(IDC_SAMPLE_RATE_COMBO));
    EXPECT_EQ(paneltest::StoredDword(SETTING_ID_SAMPLING_RATE), 44100u);
}

// A stream on the unit: its private path started as the ASIO driver starts
// it, or the test ASIO host streaming through the ASIO driver.
class UnitStream {
public:
    virtual ~UnitStream() = default;
    virtual bool Runs() = 0;
};

class PrivatePathStream : public UnitStream {
public:
    explicit PrivatePathStream(const std::u16string& path)
        : device_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL)) {}
    ~PrivatePathStream() override {
        if (device_ == INVALID_HANDLE_VALUE) return;
        Control(IOCTL_ASIO_STOP, nullptr);
        CloseHandle(device_);
    }
    bool Runs() override {
        const ULONG frames = 256;
        return device_ != INVALID_HANDLE_VALUE && Control(IOCTL_ASIO_SET_BUFFER_SIZE, &frames) &&
               Control(IOCTL_ASIO_START, nullptr);
    }

private:
    bool Control(DWORD code, const ULONG* value) {
        DWORD returned = 0;
        return DeviceIoControl(device_, code, const_cast<ULONG*>(value), value ? sizeof *value : 0, NULL, 0, &returned,
                               NULL);
    }
    HANDLE device_;
};

#ifdef QTR5_ASIOHOST
class AsioHostStream : public UnitStream {
public:
    AsioHostStream() : progress_(testing::TempDir() + "asiohost_progress.txt") {
        if (qtr5test::RunProgram({QTR5_ASIOHOST, "--register", QTR5_ASIO_DRIVER_MODULE}) != 0) return;
        host_ = qtr5test::StartProgram({QTR5_ASIOHOST, "--stream", "--seconds", "600"}, {}, progress_);
    }
    ~AsioHostStream() override {
        if (host_ > 0) {
            kill(host_, SIGKILL);
            qtr5test::WaitForProgram(host_);
        }
        std::remove(progress_.c_str());
    }
    bool Runs() override {
        return host_ > 0 && qtr5test::Eventually([this] { return qtr5test::AsioHostShowsAPeriod(progress_); });
    }

private:
    std::string progress_;
    pid_t host_ = -1;
};
#endif

// The driver refuses a new rate while a stream runs on the unit: the service
// answers failure, the panel shows why and keeps the rate; once the stream
// has ended the same change goes through.
TEST_F(PanelTest, ARateChangeWhileAStreamRunsIsRefusedAndTheRateKept) {
    const int unit = panel.Plug("SN-A");
    paneltest::StoreSelection(Id(unit));
    ASSERT_TRUE(panel.StartService());
    panel.Open();
    const struct {
        const char* name;
        std::function<std::unique_ptr<UnitStream>()> start;
    } streams[] = {
        {"private path", [&] { return std::make_unique<PrivatePathStream>(panel.PrivatePath(unit)); }},
#ifdef QTR5_ASIOHOST
        {"ASIO host", [] { return std::make_unique<AsioHostStream>(); }},
#endif
    };
    for (const auto& kind : streams) {
        SCOPED_TRACE(kind.name);
        const ULONG before = panel.ShownRate(), wanted = before == 96000 ? 48000 : 96000;
        std::unique_ptr<UnitStream> stream = kind.start();
        ASSERT_TRUE(stream->Runs());
        panel.ChooseRate(wanted);
        EXPECT_EQ(panel.Messages(), kInUse);
        EXPECT_EQ(panel.ShownRate(), before);
        EXPECT_TRUE(panel.Enabled(IDC_SAMPLE_RATE_COMBO));
        EXPECT_EQ(paneltest::StoredDword(SETTING_ID_SAMPLING_RATE), before);
        stream.reset();
        // The stream's end reaches the driver a moment later: asked again until then.
        EXPECT_TRUE(qtr5test::Eventually([&] {
            panel.ChooseRate(wanted);
            panel.Messages();
            return panel.ShownRate() == wanted;
        }));
        EXPECT_TRUE(qtr5test::Eventually([&] { return paneltest::StoredDword(SETTING_ID_SAMPLING_RATE) == wanted; }));
    }
}

// The system delivers a change once per registration: registered twice,
// every arrival and removal would rebuild the list twice.
TEST_F(PanelTest, EachDeviceChangeReachesTheDialogOnceAlsoAfterARateChange) {
    panel.Plug("SN-A");
    ASSERT_TRUE(panel.StartService());
    panel.Open();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            panel.ChooseRate(96000);
            ASSERT_TRUE(qtr5test::Eventually([&] { return panel.ShownRate() == 96000; }));
        }
        panel.Settle();
        const int dialogBefore = panel.DeviceChanges(), referenceBefore = panel.ReferenceDeviceChanges();
        const int unit = panel.Plug("SN-B" + std::to_string(round));
        EXPECT_TRUE(qtr5test::Eventually([&] { return panel.Rows().size() == 2; }));
        panel.Unplug(unit);
        EXPECT_TRUE(qtr5test::Eventually([&] { return panel.Rows().size() == 1; }));
        const int reference = panel.ReferenceDeviceChanges() - referenceBefore;
        EXPECT_GT(reference, 0);
        EXPECT_TRUE(qtr5test::Eventually([&] { return panel.DeviceChanges() - dialogBefore >= reference; }));
        panel.Settle();
        EXPECT_EQ(panel.DeviceChanges() - dialogBefore, reference);
    }
}

// The message box of a refused change runs its own message loop: a rebuild
// asked for meanwhile runs after the change, and the combo then shows the
// state the rebuild found, not the one kept from before.
TEST_F(PanelTest, ARebuildAskedForDuringTheRefusalsMessageBoxRunsAfterIt) {
    const int unit = panel.Plug("SN-A");  // no service: the change is refused
    panel.Open();
    ASSERT_TRUE(panel.Enabled(IDC_SAMPLE_RATE_COMBO));
    // Its removal is announced while the box of the refusal is shown.
    panel.ChooseRate(96000, [&] {
        const int rebuilds = panel.Rebuilds();
        panel.Unplug(unit);
        EXPECT_TRUE(qtr5test::Eventually([&] { return panel.Rebuilds() > rebuilds; }));
    });
    EXPECT_FALSE(panel.Messages().empty());
    EXPECT_TRUE(qtr5test::Eventually([&] { return panel.Rows().empty(); }));
    panel.Settle();
    EXPECT_FALSE(panel.Enabled(IDC_SAMPLE_RATE_COMBO));
    EXPECT_FALSE(panel.Enabled(IDC_SAMPLE_RATE_LABEL));
    EXPECT_EQ(panel.Text(IDC_SETTING_GROUP), u"Setting");
}

TEST_F(PanelTest, TheActiveRowIsTheStoredUnitAndTheLogoSitsCentredOnItsPlaceholder) {
    panel.Plug("SN-A");
    const int b = panel.Plug("SN-B");
    paneltest::StoreSelection(Id(b));
    panel.Open();
    EXPECT_EQ(panel.ActiveRow(), 1);
    // Placeholder 1008 at 7, 96, 113 x 40 dialog units: 10, 156 to 180, 221 in pixels.
    const RECT logo = panel.LogoRect();
    EXPECT_EQ(logo.right - logo.left, 64);
    EXPECT_EQ(logo.bottom - logo.top, 64);
    EXPECT_EQ(logo.left, 10 + (180 - 64 - 10) / 2);
    EXPECT_EQ(logo.top, 156);
}

// The rows as the list draws them: the selected one on the highlight, the
// others on the list's own background in its text colour (the DC each row
// gets back as it was), the focus marked while the list has it, and the
// stored unit heavy wherever the selection is.
TEST_F(PanelTest, TheRowsAreDrawnInTheSelectionsColoursWithTheFocusMarked) {
    panel.Plug("SN-A");
    panel.Plug("SN-B");
    panel.Plug("SN-C");
    panel.Open();
    struct Row {
        COLORREF fill, text;
        bool heavy;
    };
    const Row selected = {GetSysColor(COLOR_HIGHLIGHT), GetSysColor(COLOR_HIGHLIGHTTEXT), true};
    const Row plain = {GetSysColor(COLOR_WINDOW), GetSysColor(COLOR_WINDOWTEXT), false};
    auto check = [&](const std::vector<Row>& rows, int focused) {
        const std::vector<simum::DrawOp> drawn = panel.ListDrawing();
        for (size_t row = 0; row < rows.size(); ++row) {
            SCOPED_TRACE(testing::Message() << "row " << row);
            const RECT rect = panel.RowRect(static_cast<int>(row));
            int fills = 0, texts = 0, focusRects = 0;
            for (const simum::DrawOp& op : drawn) {
                // The fill and the focus cover the row; the text lies in it.
                const bool whole = op.rect.left == rect.left && op.rect.top == rect.top &&
                                   op.rect.right == rect.right && op.rect.bottom == rect.bottom;
                const bool inside = op.rect.left >= rect.left && op.rect.top >= rect.top &&
                                    op.rect.right <= rect.right && op.rect.bottom <= rect.bottom;
                if (!(op.kind == simum::DrawOp::Text ? inside : whole)) continue;
                if (op.kind == simum::DrawOp::Fill) {
                    ++fills;
                    EXPECT_EQ(op.color, rows[row].fill);
                } else if (op.kind == simum::DrawOp::Text) {
                    ++texts;
                    EXPECT_EQ(op.color, rows[row].text);
                    EXPECT_EQ(op.font.lfWeight == ACTIVE_ROW_FONT_WEIGHT, rows[row].heavy);
                } else if (op.kind == simum::DrawOp::FocusRect) {
                    ++focusRects;
                }
            }
            EXPECT_EQ(fills, 1);
            EXPECT_EQ(texts, 1);
            EXPECT_EQ(focusRects, static_cast<int>(row) == focused ? 1 : 0);
        }
    };
    panel.Focus(IDC_BUFFER_SLIDER);
    check({selected, plain, plain}, -1);
    panel.Focus(IDC_DEVICE_LIST);
    check({selected, plain, plain}, 0);
    panel.ChooseRow(1);  // stored at once: the active row follows
    check({plain, selected, plain}, 1);
    // Another unit stored from outside: it is drawn heavy after the rebuild, the selection with it.
    paneltest::StoreSelection(Id(2));
    panel.Rebuild();
    check({plain, plain, selected}, 2);
}

// Another process that keeps DeviceAccessMutex (any user may take it) must
// not freeze the window: the rebuild gives up after a while, the list stays,
// and the rebuild is tried again until the mutex is free.
TEST_F(PanelTest, AHeldDeviceMutexLeavesTheWindowResponsiveAndTheRebuildIsRetried) {
    panel.Plug("SN-A");
    panel.Open();
    HANDLE taken = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE letGo = CreateEventW(NULL, TRUE, FALSE, NULL);
    std::thread holder([&] {
        HANDLE mutex = CreateDeviceAccessMutex();
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(letGo, paneltest::kGenerousMs);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    ASSERT_EQ(WaitForSingleObject(taken, paneltest::kGenerousMs), WAIT_OBJECT_0);
    panel.Plug("SN-B");
    // Answered while the mutex is still held: the list as it was.
    EXPECT_EQ(panel.Rows().size(), 1u);
    SetEvent(letGo);
    holder.join();
    EXPECT_TRUE(qtr5test::Eventually([&] { return panel.Rows().size() == 2; }));
    CloseHandle(taken);
    CloseHandle(letGo);
}

}  // namespace
