// The job of a channel's operation: what its packets carry, taken from the
// settings, images and checksums when the operation starts and kept until it
// ends, with the channel's own serial number.
#pragma once

#include "console/ConsoleState.h"

namespace kestra::console {

struct OperationRequest {
  OperationRequest() = default;
  explicit OperationRequest(Operation op, bool placeSerial = false)
      : Op(op), PlaceSerial(placeSerial) {}

  Operation Op = Operation::BlankCheck;
  bool PlaceSerial = false;  // Auto and Prog with on-line serial numbers
  uint8_t SerialPlace = 0;   // the channel's place in its batch (Batch::Place)
  link::ConfigTexts Texts;   // Download's text fields
};

// One batch of a command over the channels: which channels it starts, and the
// place of each found programmer among the found ones in channel order, by
// which its serial numbers go: place p numbers from SnValue + p x SnGain, and
// the batch spans Found x SnGain numbers. A found channel that runs an
// operation (or fails) keeps its place: its number is skipped, never given to
// another chip.
struct Batch {
  std::array<bool, ChannelCount> Starts{};    // found and idle
  std::array<uint8_t, ChannelCount> Place{};  // of the found channels
  uint8_t Found = 0;
};
Batch PlanBatch(const ConsoleState& st);

// Fixes channel ch's job from the state as it is now and points the channel's
// packets at it. With a serial number, the job's image checksums are those of
// the image with that serial number, and the channel logs which one it places.
void OpenJob(ConsoleState& st, int ch, const OperationRequest& Request);
// Drops channel ch's job: its packets carry the settings as collected last.
void CloseJob(ConsoleState& st, int ch);

// The serial number the programmer at Place of its batch places
// (link::PlaceSerialNumber; with 8 bytes SnHigh is the upper word) at SnAddr,
// in the settings' byte order (PowerFlags bit 0x40: big-endian).
link::SerialOverlay ChannelSerial(const link::PacketSettings& s, uint8_t Place);

}  // namespace kestra::console
