/*
 * Builds and drops the per-channel job that a running operation's packets read from. PlanBatch
 * numbers the found channels in channel order. OpenJob copies the settings, keeps the image and
 * info buffers, copies the protect bytes and adds an optional serial overlay whose bytes are
 * folded into the job's checksums, then points the link at the job. CloseJob releases the kept
 * buffers and points the link back at the idle source.
 */
#include "console/ChannelJob.h"

#include <algorithm>

#include "companion/KestraRHB.h"
#include "console/ChannelProgress.h"
#include "console/Formatted.h"

namespace kestra::console {

namespace {

constexpr uint8_t PowerInfoData = 0x08;
constexpr uint8_t PowerBigEndianSerial = 0x40;

std::string SerialText(const link::PacketSettings& s, uint32_t value) {
  if (s.SnLength == 8)
    return Formatted("Serial No 0x%08X%08X placed at 0x%06X.", s.SnHigh, value, s.SnAddr);
  return Formatted("Serial No 0x%08X placed at 0x%06X.", value, s.SnAddr);
}

}  // namespace

// Places count found channels only; a busy one still takes a place without starting. E.g. found
// channels 0, 2 and 3 with 2 busy give places 0, 1 and 2, Starts on 0 and 3, and Found 3.
Batch PlanBatch(const ConsoleState& st) {
  Batch b;
  for (int k = 0; k < ChannelCount; ++k) {
    if (!st.Found(k)) continue;
    b.Place[k] = b.Found++;
    b.Starts[k] = st.ChannelBusy[k] == 0;
  }
  return b;
}

link::SerialOverlay ChannelSerial(const link::PacketSettings& s, uint8_t Place) {
  const uint32_t value = link::PlaceSerialNumber(s, Place);
  uint8_t bytes[8];
  // bytes holds the value low byte first in 0..3 and SnHigh in 4..7.
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    bytes[4 + i] = static_cast<uint8_t>(s.SnHigh >> (8 * i));
  }
  link::SerialOverlay sn;
  sn.Addr = s.SnAddr;
  sn.Length = s.SnLength == 8 ? 8 : 4;
  const bool bigEndian = (s.PowerFlags & PowerBigEndianSerial) != 0;
  // Big-endian reverses the first Length bytes; e.g. value 0x12345678 with Length 4 gives 12 34 56
  // 78, else 78 56 34 12. Any SnLength but 8 uses 4.
  for (int k = 0; k < sn.Length; ++k) sn.Bytes[k] = bigEndian ? bytes[sn.Length - 1 - k] : bytes[k];
  return sn;
}

void OpenJob(ConsoleState& st, int ch, const OperationRequest& Request) {
  ChannelJob& j = st.Jobs[ch];
  j.Open = true;
  j.Op = Request.Op;
  // The job's own s is then adjusted (PowerFlags, checksums) without touching st.s.
  j.s = st.s;
  // Info data goes only where there is info memory, whatever the box says.
  j.ProgramInfoData = st.ProgramInfoData && st.s.InfoMemSize != 0;
  if (st.s.InfoMemSize == 0) j.s.PowerFlags &= static_cast<uint8_t>(~PowerInfoData);
  j.ProtectAfterVerify = st.ProtectAfterVerify;
  j.ImageBaseAddr = st.ImageBaseAddr;
  j.Image = st.ImageBuffer.Keep();
  j.Info = st.InfoBuffer.Keep();
  // Copies exactly j.Protect.size() bytes, so ProtectConfig must hold at least that many.
  std::copy_n(st.ProtectConfig.get(), j.Protect.size(), j.Protect.begin());
  j.SerialPlace = Request.SerialPlace;
  j.Serial = Request.PlaceSerial ? ChannelSerial(j.s, j.SerialPlace) : link::SerialOverlay{};
  j.Texts = Request.Texts;
  if (j.Serial.Length > 0) {
    // The chip holds the image with this serial number: so do its checksums.
    const uint8_t* image = j.Image->data();
    const uint32_t first = j.s.ChipStartAddr, last = st.ChipEndAddr;
    // Patched from the current checksums over ChipStartAddr..ChipEndAddr; the cast keeps the low
    // 16 bits.
    j.s.ImageSum = static_cast<uint16_t>(
        rhb::PatchBinaryCheckSum(j.s.ImageSum, image, first, last, j.Serial.Addr,
                                 j.Serial.Bytes.data(), j.Serial.Length, link::ImageBufferSize));
    j.s.ImageCrc = static_cast<uint16_t>(
        rhb::PatchTolvexCheckSum(j.s.ImageCrc, image, first, last, j.Serial.Addr,
                                 j.Serial.Bytes.data(), j.Serial.Length, link::ImageBufferSize));
    AddChannelLog(st, ch, SerialText(j.s, link::PlaceSerialNumber(j.s, j.SerialPlace)));
  }
  st.Link[ch]->SetSource({&j.s, j.Image->data(), j.Info->data(), j.Protect.data(), j.Serial});
}

void CloseJob(ConsoleState& st, int ch) {
  ChannelJob& j = st.Jobs[ch];
  j.Open = false;
  j.Image.reset();
  j.Info.reset();
  j.Serial = {};
  st.Link[ch]->SetSource(st.IdleSource());
}

}  // namespace kestra::console
