// Start-up, CollectSettings through the real controls, and the option handlers.
#include <QHeaderView>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>

#include "ConsoleFixture.h"
#include "ui/Gauge.h"
#include "ui/HexGrid.h"

namespace kestra::console::testing {
namespace {

using StartupTest = ConsoleFixture;

// Startup leaves the main image erased to 0xFF byte by byte, but for the info buffer and protect
// config only the last byte is checked.
TEST_F(StartupTest, LeavesTheWholeImageErasedAndTheWindowReady) {
  const uint8_t* image = st().ImageBuffer.get();
  // FAIL() is fatal and returns from the test, so only the first byte that is not erased is
  // reported.
  for (uint32_t a = 0; a < link::ImageBufferSize; ++a)
    if (image[a] != 0xFF) FAIL() << "image byte " << a << " not erased";
  EXPECT_EQ(st().InfoBuffer[link::InfoBufferSize - 1], 0xFF);
  EXPECT_EQ(st().ProtectConfig[link::ProtectConfigSize - 1], 0xFF);
  // Only the last 30 characters of the first log line are compared, so anything written before the
  // greeting on that line is ignored.
  EXPECT_EQ(frm().InfoMemo->Line(0).right(30), "Hello KestraGangA4 User!------");
  EXPECT_EQ(st().InfoMemoRef, frm().InfoMemo);
  EXPECT_FALSE(frm().TabSheetEepVisible());
  EXPECT_EQ(frm().ViewPageCtrl->currentWidget(), frm().TabSheetChip);
  // Both checked header cells fit column c being headed by c-1 in hex, padded to three characters.
  EXPECT_EQ(frm().HexViewer->Cell(1, 0), "  0");
  EXPECT_EQ(frm().EEPView->Cell(16, 0), "  f");
  EXPECT_EQ(frm().windowTitle(), "KestraGangA4 Programmer Wizard");
  EXPECT_EQ(frm().InfoPanel->text(), "Device = ??????");
  EXPECT_EQ(frm().MCUNameEdit->text(), "Please select chip type...");
  EXPECT_EQ(st().s.FlashSizeKBCopy, 8);
  EXPECT_EQ(st().s.SnLength, 4);
  // Each channel's gauge and serial port must be the very objects the form owns, so state and
  // window share them. Each gauge starts disabled and each channel idle.
  for (int k = 0; k < ChannelCount; ++k) {
    EXPECT_EQ(st().ChannelGauge[k], frm().Gauges[k]);
    EXPECT_FALSE(frm().Gauges[k]->isEnabled());
    EXPECT_EQ(st().CommPorts[k], frm().SerComms[k]);
    EXPECT_EQ(st().ChannelState[k], StateIdle);
  }
  // The 10 ms precise timer is part of the ready state checked here.
  EXPECT_EQ(frm().Timer1->interval(), 10);
  EXPECT_EQ(frm().Timer1->timerType(), Qt::PreciseTimer);
}

// ---- CollectSettings ----

struct SettingsCase {
  // Also used as the instantiated test's name suffix at the INSTANTIATE line, so it must be unique
  // and a valid gtest name.
  const char* name;
  // Runs before CollectSettings. It may call CollectSettings itself to leave state from an earlier
  // pass.
  std::function<void(TProgramArmFrm&, ConsoleState&)> setup;
  std::function<void(const ConsoleState&)> check;
};

class CollectSettingsTest : public ConsoleFixture,
                            public ::testing::WithParamInterface<SettingsCase> {};

// Each case gets a fresh fixture: setup edits controls or state, one CollectSettings pass reads
// them, and check inspects only the resulting state.
TEST_P(CollectSettingsTest, FromTheControls) {
  GetParam().setup(frm(), st());
  frm().CollectSettings();
  GetParam().check(st());
}

// Expected flag bytes are whatever the core's tables give for these controls. They are compared as
// whole values, not decoded.
const SettingsCase SettingsCases[] = {
    {"ApolloClock0Unlocked",
     [](TProgramArmFrm& f, ConsoleState& s) {
       s.s.ChipSeries = '6';
       // Preset to 0xFF so that the expected 0x04 shows the flags are replaced by the pass, not
       // OR-ed into.
       s.s.ProtectFlags = 0xFF;
       f.ComBoxSpdCLK->setCurrentIndex(0);
     },
     [](const ConsoleState& s) { EXPECT_EQ(s.s.ProtectFlags, 0x04); }},
    {"ApolloLocked",
     [](TProgramArmFrm& f, ConsoleState& s) {
       s.s.ChipSeries = '6';
       f.ComBoxSpdCLK->setCurrentIndex(0);
       f.ChkBoxProt->setChecked(true);
     },
     [](const ConsoleState& s) {
       // With the lock ticked the flags differ from the unlocked 0x04, the protect-after-verify
       // request is set, and two protect-config bytes are written.
       EXPECT_EQ(s.s.ProtectFlags, 0x85);
       EXPECT_TRUE(s.ProtectAfterVerify);
       EXPECT_EQ(s.ProtectConfig[15], 0x00);
       EXPECT_EQ(s.ProtectConfig[33], 0xFE);
     }},
    {"CarriedApolloBit",
     [](TProgramArmFrm& f, ConsoleState& s) {
       s.s.ChipSeries = '6';
       f.ComBoxSpdCLK->setCurrentIndex(1);
       // A first pass on series '6' with clock index 1. The second pass, on series '5', is still
       // expected to give 0x04.
       f.CollectSettings();
       s.s.ChipSeries = '5';
       f.ComBoxSpdCLK->setCurrentIndex(2);
     },
     [](const ConsoleState& s) { EXPECT_EQ(s.s.ProtectFlags, 0x04); }},
    // The voltage, info, mute, byte-order and after-programming controls and
    // the serial-number box are read (what each gives: the core's table).
    {"TheOptionControlsAreRead",
     [](TProgramArmFrm& f, ConsoleState& s) {
       f.SetRadioGpVoltIndex(2);
       f.ChkBoxEep->setChecked(true);
       f.ChkBoxMute->setChecked(true);
       f.SNOrderChk->setChecked(true);
       f.ChkBoxShutPow->setChecked(true);
       f.ChkBoxStrChip->setChecked(false);
       f.CheckBoxRst->setChecked(false);
       // SnValue is preset and SNEdit filled while CheckBoxSN stays unticked. The expected
       // SnEnable 0, SnValue 0 and "not used" log show the serial box is ignored when the function
       // is off.
       s.s.SnValue = 5;
       f.SNEdit->setText("0x12345678");
     },
     [](const ConsoleState& s) {
       EXPECT_EQ(s.s.PowerFlags, 0xD8);
       EXPECT_TRUE(s.ProgramInfoData);
       // Shut-power alone ticked gives 0x00. The next case, with all three after-programming boxes
       // unticked, gives 0x01.
       EXPECT_EQ(s.s.AfterProgFlags, 0x00);
       EXPECT_EQ(s.s.SnEnable, 0);
       EXPECT_EQ(s.s.SnValue, 0u);
       EXPECT_TRUE(s.InfoMemoRef->Lines().last().endsWith("Serial No function is not used!"));
     }},
    {"NothingAfterProgramming",
     [](TProgramArmFrm& f, ConsoleState&) {
       f.ChkBoxShutPow->setChecked(false);
       f.ChkBoxStrChip->setChecked(false);
       f.CheckBoxRst->setChecked(false);
     },
     [](const ConsoleState& s) { EXPECT_EQ(s.s.AfterProgFlags, 0x01); }},
    {"TimesAndClock",
     [](TProgramArmFrm& f, ConsoleState&) {
       // The boxes hold 510 and 50. The state is expected to hold 17 and 5, and clock index 6 is
       // expected to become code 80.
       f.SpinEditInTm->setValue(510);
       f.SpinEditPwr->setValue(50);
       f.ComBoxSpdCLK->setCurrentIndex(6);
       f.ChkBoxAuDT->setChecked(true);
     },
     [](const ConsoleState& s) {
       EXPECT_EQ(s.s.ChipInTime, 17);
       EXPECT_EQ(s.s.PowerStableTime, 5);
       EXPECT_EQ(s.s.ClockCode, 80);
       EXPECT_EQ(s.s.DetectFlags, 3);
       EXPECT_EQ(s.s.ExtraFlags, 8);
     }},
    {"StepWithThreeDevices",
     [](TProgramArmFrm&, ConsoleState& s) {
       // The expected values fit step = devices found × gain: three found with gain 1 give 3 here,
       // and two found with gain 2 give 4 in the error test below.
       s.DeviceOnline = {ChannelDevice::None, ChannelDevice::Found, ChannelDevice::Found,
                         ChannelDevice::Found};
     },
     [](const ConsoleState& s) {
       EXPECT_EQ(s.s.SnGain, 1);
       EXPECT_EQ(s.s.SnStep, 3);
     }},
    {"StepWithNoDevice",
     [](TProgramArmFrm&, ConsoleState& s) { s.DeviceOnline.fill(ChannelDevice::None); },
     [](const ConsoleState& s) { EXPECT_EQ(s.s.SnStep, 0); }},
    {"SerialNumbers4Bytes",
     [](TProgramArmFrm& f, ConsoleState&) {
       f.CheckBoxSN->setChecked(true);
       f.SNEdit->setText("0xFFFFFFFF");
       // With 4-byte serial numbers the high edit's 0x55667788 is not what lands in SnHigh.
       f.EditSNHW->setText("0x55667788");
       f.AddrEdit->setText("0x1F00");
     },
     [](const ConsoleState& s) {
       EXPECT_EQ(s.s.SnEnable, 15);
       EXPECT_EQ(s.s.SnLength, 4);
       EXPECT_EQ(s.s.SnValue, 0xFFFFFFFFu);
       EXPECT_EQ(s.s.SnAddr, 0x1F00u);
       EXPECT_EQ(s.s.SnHigh, 0xFFFFFFFFu);
       // The log shows the address padded to six hex digits and the value to eight.
       EXPECT_TRUE(s.InfoMemoRef->Lines().last().endsWith(
           "SN Address is 0x001F00,Current SN is 0xFFFFFFFF."));
     }},
    {"SerialNumbers8Bytes",
     [](TProgramArmFrm& f, ConsoleState&) {
       f.CheckBoxSN->setChecked(true);
       f.ChkBoxSNLen->setChecked(true);
       // Decimal text is accepted as well as 0x-prefixed text. With the 8-byte length ticked, the
       // high edit is read into SnHigh.
       f.SNEdit->setText("1000");
       f.EditSNHW->setText("0x55667788");
     },
     [](const ConsoleState& s) {
       EXPECT_EQ(s.s.SnLength, 8);
       EXPECT_EQ(s.s.SnValue, 1000u);
       EXPECT_EQ(s.s.SnHigh, 0x55667788u);
     }},
};

// The case's name becomes the test's suffix, e.g.
// Table/CollectSettingsTest.FromTheControls/ApolloLocked.
INSTANTIATE_TEST_SUITE_P(Table, CollectSettingsTest, ::testing::ValuesIn(SettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

using SettingsErrorTest = ConsoleFixture;

// The reading stops at the first bad text: fields read before it are stored, later ones keep their
// old values, and exactly one error box is shown.
TEST_F(SettingsErrorTest, BadTextStopsAtItAndShowsTheErrorBox) {
  st().s.SnAddr = 0x1234;
  st().DeviceOnline = {ChannelDevice::Found, ChannelDevice::Found, ChannelDevice::None,
                       ChannelDevice::None};
  frm().CheckBoxSN->setChecked(true);
  frm().GainEdit->setText("0x02");
  frm().SNEdit->setText("4294967296");  // beyond 32 bits: not an integer
  frm().AddrEdit->setText("0x100");
  ui::Guard(&frm(), [this] { frm().CollectSettings(); });
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, ui::ScriptedDialogs::Box::Error);
  EXPECT_EQ(dialogs->boxes[0].text, "'4294967296' is not a valid integer value");
  // Two devices found with gain 2 give step 4, which is already stored when the serial text fails.
  EXPECT_EQ(st().s.SnStep, 4);        // before the bad text
  // The address text 0x100 comes after the bad serial text, so the preset 0x1234 survives.
  EXPECT_EQ(st().s.SnAddr, 0x1234u);  // after it
}

// ---- Option handlers ----

using OptionsTest = ConsoleFixture;

// Ticking the decimal box rewrites both edits as decimal, and "$" is accepted as a hex prefix.
// Unticking writes 0x with eight uppercase hex digits, whatever prefix the text had before.
TEST_F(OptionsTest, SerialNumberNotationSwitchesBothEdits) {
  frm().SNEdit->setText("0x000000FF");
  frm().EditSNHW->setText("$80000000");
  frm().ChkBoxSNDP->setChecked(true);
  EXPECT_EQ(frm().SNEdit->text(), "255");
  EXPECT_EQ(frm().EditSNHW->text(), "2147483648");
  frm().ChkBoxSNDP->setChecked(false);
  EXPECT_EQ(frm().SNEdit->text(), "0x000000FF");
  EXPECT_EQ(frm().EditSNHW->text(), "0x80000000");
  EXPECT_TRUE(dialogs->boxes.empty());
}

// The edits are converted in order: SNEdit is rewritten before EditSNHW fails. The failing text
// stays as typed, and the box stays ticked.
TEST_F(OptionsTest, BadSerialTextInTheSwitch) {
  frm().SNEdit->setText("0x10");
  frm().EditSNHW->setText("zz");
  frm().ChkBoxSNDP->setChecked(true);
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].text, "'zz' is not a valid integer value");
  EXPECT_EQ(frm().SNEdit->text(), "16");  // rewritten before the bad one
  EXPECT_EQ(frm().EditSNHW->text(), "zz");
  EXPECT_TRUE(frm().ChkBoxSNDP->isChecked());
}

// EditSNHW is enabled only by the 8-byte length box, and turning serial numbers off does not
// disable it again. It does disable the length box and address edit and clears SnEnable.
TEST_F(OptionsTest, SerialFunctionEnablesItsControls) {
  frm().CheckBoxSN->setChecked(true);
  EXPECT_TRUE(frm().SNEdit->isEnabled());
  EXPECT_TRUE(frm().ChkBoxPCSN->isEnabled());
  EXPECT_FALSE(frm().EditSNHW->isEnabled());
  EXPECT_EQ(st().s.SnEnable, 15);
  EXPECT_TRUE(MemoHas("S/N Function is Enabled!"));
  frm().ChkBoxSNLen->setChecked(true);
  EXPECT_TRUE(frm().EditSNHW->isEnabled());
  frm().CheckBoxSN->setChecked(false);
  EXPECT_TRUE(frm().EditSNHW->isEnabled());
  EXPECT_FALSE(frm().ChkBoxSNLen->isEnabled());
  EXPECT_FALSE(frm().AddrEdit->isEnabled());
  EXPECT_EQ(st().s.SnEnable, 0);
  EXPECT_TRUE(MemoHas("S/N Function is Disabled!"));
}

// The in-time spin box starts enabled. Unticking auto-detect disables it and the out-time box, and
// each change writes its own log line.
TEST_F(OptionsTest, AutoDetectAndVoltageLogs) {
  EXPECT_TRUE(frm().SpinEditInTm->isEnabled());
  frm().ChkBoxAuDT->setChecked(true);
  EXPECT_TRUE(MemoHas("Auto-Chip Detection is used!"));
  frm().ChkBoxAuDT->setChecked(false);
  EXPECT_TRUE(MemoHas("Auto-Chip Detection is not used!"));
  EXPECT_FALSE(frm().SpinEditInTm->isEnabled());
  EXPECT_FALSE(frm().SpinEditOuTim->isEnabled());
  frm().SetRadioGpVoltIndex(1);
  EXPECT_TRUE(MemoHas("5V Vout is selected!"));
  frm().SetRadioGpVoltIndex(0);
  EXPECT_TRUE(MemoHas("3V3 Vout is selected!"));
}

// Each untick shows the advice box, and ticking shows none, so two rounds give exactly two boxes.
TEST_F(OptionsTest, UntickingTheLockShowsTheAdviceEachTime) {
  for (int i = 0; i < 2; ++i) {
    frm().ChkBoxProt->setChecked(true);
    frm().ChkBoxProt->setChecked(false);
  }
  EXPECT_EQ(dialogs->boxes.size(), 2u);
}

TEST_F(OptionsTest, ClearInformationEmptiesTheLog) {
  // Triggering the menu action directly is enough to empty the log.
  frm().ClearInformation1->trigger();
  EXPECT_EQ(frm().InfoMemo->Count(), 0);
}

}  // namespace
}  // namespace kestra::console::testing

namespace kestra::console::testing {
namespace {

using KeyTest = ConsoleFixture;

// Space or Enter on a focused tool-bar button runs Auto (which refuses without a file)
// and moves the focus to Panel1; the button under it does not run as well.
TEST_F(KeyTest, SpaceOrEnterOnAFocusedButtonRunsAutoOnly) {
  // Key clicks are sent through the window handle, so the window must be shown and exposed first.
  frm().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm()));
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
    SCOPED_TRACE(key);
    // Cleared on each pass, so the counts below belong to the current key alone.
    dialogs->boxes.clear();
    dialogs->openAnswers.clear();
    frm().SpdBtnOpen->setFocus();
    // A queued open answer that is still there afterwards proves the Open button's Load never ran.
    dialogs->openAnswers.push_back(dir.filePath("never.hex"));
    // As from the keyboard: through the window to the focused control.
    QTest::keyClick(frm().windowHandle(), key);
    EXPECT_TRUE(frm().Panel1->hasFocus());
    EXPECT_EQ(dialogs->openAnswers.size(), 1u);  // Load did not run
    // The button must not be left in its pressed state after the key.
    EXPECT_FALSE(frm().SpdBtnOpen->isDown());
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].text, "Please load object file!");
  }
}

// The Read Chip ID item is hidden for good, yet Ctrl+I runs it (it refuses without a
// chip); the shown items keep their own shortcuts, run once per key.
TEST_F(KeyTest, ShortcutsRunTheirCommandWhetherTheItemIsShownOrNot) {
  frm().show();
  // Shortcuts reach the form only while its window is active, so activation is awaited, not just
  // exposure.
  frm().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&frm()));
  ASSERT_FALSE(frm().ReadChipIDInfo1->isVisible());
  struct Case {
    QKeyCombination key;
    const char* box;
  };
  const Case cases[] = {
      {Qt::CTRL | Qt::Key_I, "Please select the chip type!"},
      {QKeyCombination(Qt::Key_F6), "Please select the chip type!"},
      {QKeyCombination(Qt::Key_F4), "Please load object file!"},
  };
  for (const Case& c : cases) {
    // The trace names the key sequence in readable text, so a failure shows which key it was.
    SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
    dialogs->boxes.clear();
    // The combination is split into key and modifiers because keyClick takes them separately. Each
    // key must yield exactly one box.
    QTest::keyClick(frm().windowHandle(), c.key.key(), c.key.keyboardModifiers());
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].text, c.box);
  }
}

}  // namespace
}  // namespace kestra::console::testing
