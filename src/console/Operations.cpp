/*
 * Handles the console's runtime events and chip commands on the ConsoleState it shares with the
 * main window. A device search closes every port and takes every channel off-line. It then opens
 * the first listed ports, up to ChannelCount, and sends each a search command. The periodic tick
 * maps channels to gauges once the found count equals the listed count, then ticks every channel.
 * Commands check the loaded file and chip selection, collect the form's settings, plan a batch and
 * start the operation on each idle channel the batch starts, never on a busy one. Closing the form
 * closes the ports and saves the memo log.
 */
#include "console/Operations.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "console/ChannelMachine.h"
#include "console/ChannelProgress.h"
#include "console/MainWindow.h"
#include "console/ReceivePath.h"
#include "console/StandAlone.h"
#include "link/PortList.h"
#include "platform/LocalTime.h"
#include "serial/TComm.h"
#include "ui/Dialogs.h"
#include "ui/Gauge.h"
#include "ui/Memo.h"
#include "ui/SortedComboBox.h"

namespace kestra::console {

namespace {

// FormKeyPress reacts only to these character codes: 32 is Space and 13 is Enter (carriage
// return).
constexpr int KeySpace = 32;
constexpr int KeyEnter = 13;
// Milliseconds to wait after each OpenPort before the port's handle is checked and the first
// command is sent.
constexpr unsigned PortSettleMs = 20;

constexpr const char* NoObjectFile = "Please load object file!";
constexpr const char* NoChipType = "Please select the chip type!";
constexpr const char* NoDevice = "Please connect the device first!";
constexpr const char* DownloadBusy =
    "A download is running: start off-line programming when it has ended!";
constexpr const char* StandAloneNotice = "启动脱机烧写和监控...........";

// Numbers the channel from one, e.g. ChannelText("Chip ", 0, " : x") gives "Chip 1 : x".
std::string ChannelText(const char* before, int k, const char* after) {
  return before + std::to_string(k + 1) + after;
}

}  // namespace

ConsoleOperations::ConsoleOperations(TProgramArmFrm& form, ConsoleState& st)
    : form_(form), st_(st) {}
ConsoleOperations::~ConsoleOperations() = default;

serial::TComm* ConsoleOperations::Port(int k) const { return st_.CommPorts[k]; }

// A null port component counts as closed, as does one whose handle is zero.
bool ConsoleOperations::PortOpen(int k) const {
  serial::TComm* port = Port(k);
  return port && port->PortHandle() != 0;
}

void ConsoleOperations::ClosePortIfOpen(int k) {
  if (PortOpen(k)) Port(k)->ClosePort();
}

// The smaller of the listed entries and ChannelCount, so channel k always pairs with list entry k
// and no channel index runs past the arrays.
int ConsoleOperations::ListedPortsToUse() const {
  return std::min(form_.ComboBoxCOM->Count(), ChannelCount);
}

// ---- Runtime ----

void ConsoleOperations::BitBtnFreshClick() {
  // The mask of interrupted channels is ignored here, unlike in the search, because no gauge is
  // reset.
  InterruptBusyChannels();
  form_.ComboBoxCOM->Clear();
  for (int k = 0; k < ChannelCount; ++k) {
    ClosePortIfOpen(k);
    TakeOffline(st_, k);
  }
  // Cleared so the next Timer1Timer maps channels to gauges again once the found devices match the
  // rebuilt list.
  st_.ChannelsMapped = 0;
  link::EnumVirtualComPorts(*form_.ComboBoxCOM, link::NoDeviceTextConsole);
}

void ConsoleOperations::BitBtnFindCOMClick() {
  // Resets the channel map to identity (channel k to number k) before any port is searched.
  for (int k = 0; k < ChannelCount; ++k) st_.ChannelNo[k] = static_cast<uint8_t>(k);
  ForgetFoundPorts(st_);
  form_.ComboBoxCOM->Clear();
  // Taken before the gauges are reset, so the loop below can leave interrupted channels' gauges as
  // they are.
  const unsigned interrupted = InterruptBusyChannels();
  for (int k = 0; k < ChannelCount; ++k) {
    st_.ResetRx(k);
    if (ui::TGauge* g = st_.ChannelGauge[k]) {
      g->setEnabled(false);
      if (!(interrupted & (1u << k))) {  // an interrupted channel stays red
        g->SetProgress(0);
        g->SetForeColor(ui::GaugeBlue);
      }
    }
    // Off-line until its port answers the search: a channel whose port is
    // not listed, does not open, or is not tried after one that failed has
    // no device.
    ClosePortIfOpen(k);
    TakeOffline(st_, k);
  }
  link::EnumVirtualComPorts(*form_.ComboBoxCOM, link::NoDeviceTextConsole);
  const int ports = ListedPortsToUse();
  for (int k = 0; k < ports; ++k) {
    // ChannelReceiveData raises this to 1000 as soon as any bytes arrive on the channel.
    st_.OpTimeout[k] = 500;
    // The info-panel hook is optional and only called when set.
    if (st_.Hooks.SetInfoPanel) st_.Hooks.SetInfoPanel("Searching Devices............");
    const std::string name = form_.ComboBoxCOM->Item(k);
    LogInfo(st_, ChannelText("Checking Device ", k, (" In " + name + "............").c_str()));
    serial::TComm* port = Port(k);
    // The name is set before OpenPort so the port opens list entry k.
    port->CommName = name;
    port->OpenPort();  // ECommsError ends the attempt; the window's guard shows it
    platform::SleepMs(PortSettleMs);
    // The search command goes only to a port whose handle is non-zero after the pause; the others
    // stay off-line from the loop above.
    if (PortOpen(k)) st_.Link[k]->SendSimpleCommand(link::CmdSearchDevice, 0);
  }
}

void ConsoleOperations::Timer1Timer() {
  const int found = st_.DevicesFound();
  // Mapping happens once, on the first tick where every listed port has a found device;
  // ChannelsMapped then blocks it until a refresh or search clears it.
  if (st_.ChannelsMapped == 0 && form_.ComboBoxCOM->Count() == found) {
    // With a single device, its channel number is forced to 0 so it uses the first gauge.
    if (found == 1) st_.ChannelNo[0] = 0;
    const bool remap =
        std::any_of(st_.ChannelNo.begin(), st_.ChannelNo.end(), [](uint8_t n) { return n != 0; });
    // All-zero numbers leave the gauges as they are; otherwise channel k gets gauge ChannelNo[k].
    // For example, {2,0,1,3} puts channel 0 on gauge 2, and a number at or past ChannelCount
    // leaves that channel's gauge unchanged.
    if (remap) {
      for (int k = 0; k < ChannelCount; ++k)
        if (st_.ChannelNo[k] < ChannelCount) st_.ChannelGauge[k] = form_.Gauges[st_.ChannelNo[k]];
    }
    st_.ChannelsMapped = 1;
  }
  // Every channel ticks on every timer event, whether mapped or not.
  for (int k = 0; k < ChannelCount; ++k) ChannelTick(st_, k);
}

void ConsoleOperations::SerCommReceiveData(int k, const uint8_t* Buffer, uint16_t BufferLength) {
  ChannelReceiveData(st_, k, Buffer, BufferLength);
}

// The lost port's own entry leaves the list; when it is not listed (the list
// was rebuilt since), the first entry goes instead, so every lost port removes
// exactly one entry.
void ConsoleOperations::SerCommRequestHangup(int k) {
  serial::TComm* port = Port(k);
  // With no port component, the channel still goes off-line, and the search below is skipped, so
  // entry 0 is deleted.
  if (port) port->ClosePort();
  TakeOffline(st_, k);
  if (form_.Gauges[k]) form_.Gauges[k]->setEnabled(false);
  ui::TSortedComboBox& combo = *form_.ComboBoxCOM;
  if (combo.Count() > 0) {
    int victim = 0;
    for (int i = 0; port && i < combo.Count(); ++i)
      if (combo.Item(i) == port->CommName) {
        victim = i;
        break;
      }
    combo.DeleteItem(victim);
  }
  // Once the last entry is gone, the combo shows a prompt instead of an empty list.
  if (combo.Count() == 0) combo.SetText("Please connect the device......");
}

void ConsoleOperations::SpdBtnStartPrgClick() {
  // Stand-alone start is refused only while some busy channel is in one of the three download
  // states.
  if (DownloadRunning()) {
    ui::Dialogs().InformationBox(&form_, "Information", DownloadBusy);
    return;
  }
  // The refresh interrupts other busy channels, closes every port and rebuilds the list, so
  // stand-alone mode starts from a fresh list.
  BitBtnFreshClick();
  const int ports = ListedPortsToUse();
  for (int k = 0; k < ports; ++k) {
    ClosePortIfOpen(k);
    const std::string name = form_.ComboBoxCOM->Item(k);
    EnterStandAlone(st_, k, name);
    LogInfo(st_, StandAloneNotice);
    serial::TComm* port = Port(k);
    port->CommName = name;
    port->OpenPort();
    platform::SleepMs(PortSettleMs);
    // The restart command goes only to a port that opened.
    if (PortOpen(k)) SendRest(st_, k, link::CmdRestart);
  }
}

void ConsoleOperations::FormKeyPress(int key) {
  if (key != KeySpace && key != KeyEnter) return;
  // Keys act only while the Auto button exists and is enabled, so a disabled Auto button also
  // blocks the keys.
  if (!form_.AutoSpdBtn || !form_.AutoSpdBtn->isEnabled()) return;
  if (form_.Panel1) form_.Panel1->setFocus();
  AutoSpdBtnClick();
}

std::string ConsoleOperations::ExitLogPath() const {
  const std::string name =
      LogFileName("\\EPS_", platform::ShortDateText(), platform::LongTimeText());
  return LogFilePath(st_.StartupDir, name);
}

void ConsoleOperations::FormClose() {
  // Ports close first, then the log is written.
  for (int k = 0; k < ChannelCount; ++k) ClosePortIfOpen(k);
  const std::string path = ExitLogPath();
  // The log is written only when the memo holds more than six lines; with exactly six, nothing is
  // saved.
  if (st_.InfoMemoRef && st_.InfoMemoRef->Count() > 6) SaveMemoLog(st_, path);
}

// ---- Commands ----

bool ConsoleOperations::CommandAllowed(bool needsFile) {
  // The file check comes first, so with neither a file nor a chip only the file message appears.
  if (needsFile && st_.FileLoaded == 0) {
    ui::Dialogs().InformationBox(&form_, "Information", NoObjectFile);
    return false;
  }
  if (st_.ChipSelected == 0) {
    ui::Dialogs().InformationBox(&form_, "Information", NoChipType);
    return false;
  }
  return true;
}

// The first-channel commands need that channel on-line, and do not start
// while it runs an operation.
bool ConsoleOperations::FirstChannelFree() {
  // The first channel is the one ChannelNo[0] names; when it is not found, the note goes to the
  // log rather than to a box.
  if (!st_.Found(st_.ChannelNo[0])) {
    LogInfo(st_, NoDevice);
    return false;
  }
  // The form decides on the busy flag; the channel is free when the form does not refuse.
  return !form_.RefusedWhileBusy(st_.ChannelBusy[st_.ChannelNo[0]] != 0);
}

int ConsoleOperations::RunOnChannels(const Batch& batch, const OperationRequest& request,
                                     const std::function<void(int)>& markIdle) {
  int started = 0;
  for (int k = 0; k < ChannelCount; ++k) {
    // A running operation is never taken over by another command.
    if (st_.ChannelBusy[k]) continue;
    // markIdle runs for each channel that is not busy, before the start check, so it also runs for
    // channels the batch does not start.
    if (markIdle) markIdle(k);
    if (!batch.Starts[k]) continue;
    // Each channel gets its own copy of the request carrying its batch place; everything else is
    // shared.
    OperationRequest channel = request;
    channel.SerialPlace = batch.Place[k];
    StartOperation(st_, k, channel);
    ++started;
  }
  // This note is also logged when devices are present but every one is busy or left out of the
  // batch.
  if (started == 0) LogInfo(st_, NoDevice);
  return started;
}

bool ConsoleOperations::OnlineSerialNumberOn() const {
  // Both boxes must exist and be checked; a missing box counts as off.
  return form_.CheckBoxSN && form_.ChkBoxPCSN && form_.CheckBoxSN->isChecked() &&
         form_.ChkBoxPCSN->isChecked();
}

void ConsoleOperations::SpdBtnDownLoadClick() {
  if (!CommandAllowed(true)) return;
  form_.CollectSettings();
  // The programmers place the serial numbers themselves: inside the chip.
  if (st_.s.SnEnable != 0 && !form_.OnlineSerialFitsChip()) return;
  // Download always turns timed progress off.
  st_.ProgressByTimer = false;
  OperationRequest request(Operation::Download);
  request.Texts = {form_.MCUNameEdit->text().toStdString(), form_.ProductEdit->text().toStdString(),
                   form_.VerEdit->text().toStdString(), form_.DateEdit->text().toStdString()};
  // No serial flag is passed here; the download carries serial numbers through the settings'
  // SnEnable instead.
  RunOnChannels(PlanBatch(st_), request);
}

// Auto and Prog: with on-line serial numbers every started channel places the
// number of its place in the batch, and the next batch continues after the
// numbers of every found programmer.
void ConsoleOperations::StartWithSerialNumbers(Operation op) {
  const bool serial = OnlineSerialNumberOn();
  if (serial && !form_.OnlineSerialFitsChip()) return;
  const Batch batch = PlanBatch(st_);
  const int started = RunOnChannels(batch, OperationRequest(op, serial));
  // The number advances by batch.Found, not by started. For example, three found with one busy
  // still moves three places.
  if (serial && started > 0) form_.AdvanceSerialNumber(batch.Found);
}

void ConsoleOperations::AutoSpdBtnClick() {
  if (form_.Panel1) form_.Panel1->setFocus();
  if (!CommandAllowed(true)) return;
  form_.CollectSettings();
  // A separator line in the memo marks each Auto run.
  AddMemoLine(st_, ">--------------------------------------------");
  StartWithSerialNumbers(Operation::Auto);
}

namespace {

// The commands that start one operation on every idle, on-line channel: what
// each needs and sets.
struct CommandRow {
  Operation Op;
  bool NeedsFile;
  bool PlacesSerial;                  // on-line serial numbers, when they are on
  std::optional<bool> TimedProgress;  // the timed-progress flag, when the command sets it
};

// clang-format off
constexpr CommandRow CommandRows[] = {
    // operation              needs a file  serial numbers  timed progress
    {Operation::BlankCheck,   false,        false,          std::nullopt},
    {Operation::Erase,        false,        false,          std::nullopt},
    {Operation::Program,      true,         true,           std::nullopt},
    {Operation::Verify,       true,         false,          true},
    {Operation::Protect,      false,        false,          true},
    {Operation::ReadChipId,   false,        false,          true},
    {Operation::ReadChipInfo, false,        false,          true},
    {Operation::WriteInfo,    true,         false,          false},
    {Operation::VerifyInfo,   true,         false,          true},
};
// clang-format on

}  // namespace

void ConsoleOperations::RunCommand(Operation op, const std::function<void(int)>& markIdle) {
  const auto row = std::find_if(std::begin(CommandRows), std::end(CommandRows),
                                [op](const CommandRow& c) { return c.Op == op; });
  // An operation missing from the table does nothing; Download, Auto and the two first-channel
  // reads use their own handlers.
  if (row == std::end(CommandRows) || !CommandAllowed(row->NeedsFile)) return;
  AddMemoLine(st_, "");
  form_.CollectSettings();
  // An empty entry keeps ProgressByTimer as the previous command left it; e.g. BlankCheck after
  // Verify runs with timed progress on.
  if (row->TimedProgress) st_.ProgressByTimer = *row->TimedProgress;
  // Program goes through StartWithSerialNumbers, which takes no markIdle.
  if (row->PlacesSerial) return StartWithSerialNumbers(op);
  RunOnChannels(PlanBatch(st_), OperationRequest(op), markIdle);
}

void ConsoleOperations::SpdBtnBlankClick() { RunCommand(Operation::BlankCheck); }
void ConsoleOperations::SpdBtnEraseClick() { RunCommand(Operation::Erase); }
void ConsoleOperations::SpdBtnProgClick() { RunCommand(Operation::Program); }
void ConsoleOperations::SpdBtnVerifyClick() { RunCommand(Operation::Verify); }

void ConsoleOperations::ProtectChip1Click() {
  // Marks each channel that is not busy as protect-pending before the batch starts.
  RunCommand(Operation::Protect,
             [this](int k) { MarkCommandPending(st_, k, StateProtectPending); });
}

void ConsoleOperations::SpeedButtonRDClick() {
  if (!CommandAllowed(false) || !FirstChannelFree()) return;
  form_.CollectSettings();
  AddMemoLine(st_, "");
  LogInfo(st_, "Chip 1 : Read chip all memory......");
  st_.ProgressByTimer = false;
  // Reads only through the channel ChannelNo[0] names, with timed progress off.
  StartOperation(st_, st_.ChannelNo[0], OperationRequest(Operation::ReadMain));
}

void ConsoleOperations::ReadChipIDInfo1Click() { RunCommand(Operation::ReadChipId); }
void ConsoleOperations::ReadChipInfoMemory1Click() { RunCommand(Operation::ReadChipInfo); }

void ConsoleOperations::WriteChipEepData1Click() {
  // The log line is written for each channel that is not busy, whether or not the batch starts it.
  RunCommand(Operation::WriteInfo, [this](int k) {
    MarkCommandPending(st_, k, StateInfoWritePending);
    LogInfo(st_, ChannelText("Chip ", k, " : Do chip Info/EEP Data Programming......"));
  });
}

void ConsoleOperations::ReadChipEepData1Click() {
  if (!CommandAllowed(false) || !FirstChannelFree()) return;
  st_.ProgressByTimer = false;
  AddMemoLine(st_, "");
  LogInfo(st_, "Chip 1 : Read Chip OTP Data......");
  form_.CollectSettings();
  // Like the main read, this runs only on the first mapped channel.
  StartOperation(st_, st_.ChannelNo[0], OperationRequest(Operation::ReadInfo));
}

void ConsoleOperations::VerifyChipEEPData1Click() { RunCommand(Operation::VerifyInfo); }

// ---- Channels taken over ----

unsigned ConsoleOperations::InterruptBusyChannels() {
  unsigned interrupted = 0;
  for (int k = 0; k < ChannelCount; ++k) {
    if (!st_.ChannelBusy[k]) continue;
    InterruptChannel(st_, k);
    // Bit k stands for channel k; e.g. channels 0 and 2 busy give 0b101, which is 5.
    interrupted |= 1u << k;
  }
  return interrupted;
}

bool ConsoleOperations::DownloadRunning() const {
  for (int k = 0; k < ChannelCount; ++k) {
    const uint8_t s = st_.ChannelState[k];
    // A busy channel counts as downloading only in the configuration, main or info download
    // states.
    if (st_.ChannelBusy[k] &&
        (s == StateDownloadConfig || s == StateDownloadMain || s == StateDownloadInfo))
      return true;
  }
  return false;
}

}  // namespace kestra::console
