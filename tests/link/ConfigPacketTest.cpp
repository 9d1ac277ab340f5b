// The configuration packet of each channel, un-whitened and read back.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "LinkFixture.h"

using namespace kestra::link;
using namespace kestra::link::test;

namespace {

// Size of the unframed packet: command byte, key and header, the whitened body from offset 8 to
// 1543, and two more bytes left unwhitened.
constexpr std::size_t ConfigLen = 1546;

// Starts from DistinctSettings with serial numbers on and 8 bytes long. The step is four times the
// gain, e.g. gain 2 gives 8.
PacketSettings SerialSettings(uint32_t value, uint16_t gain) {
  PacketSettings s = DistinctSettings();
  s.SnEnable = 15;
  s.SnLength = 8;
  s.SnGain = gain;
  s.SnStep = static_cast<uint16_t>(gain * 4);
  s.SnValue = value;
  s.SnAddr = 0x0000FFF0;
  s.SnHigh = 0x12345678;
  s.ConfigOptionByte = 8;
  return s;
}

// Sends the packet of the programmer at place on a fresh channel n and returns
// it as framed, un-whitened.
struct Sent {
  std::vector<uint8_t> wire;   // as framed
  std::vector<uint8_t> plain;  // payload un-whitened with the header's key
};

// Uses a fresh fixture with n channels, so every call starts from clean link state.
Sent SendConfig(int n, uint8_t place, const PacketSettings& s, uint16_t param,
                const ConfigTexts& texts) {
  LinkFixture f(n, s);
  f.link.SendConfigPacket(CmdDownloadConfig, param, texts, place);
  const uint8_t* t = f.buffers->TxFrame;
  // Scans from offset 1 for the closing FrameEnd, giving up after twice the packet length plus
  // one.
  std::size_t end = 1;
  while (end < 2 * ConfigLen + 1 && t[end] != FrameEnd) ++end;
  Sent out;
  out.wire = Unframe(t, end + 6);
  out.plain = out.wire;
  // Un-whitening is applied only when the unframed size is right. Otherwise plain equals wire and
  // the size assertions fail.
  if (out.plain.size() == ConfigLen) {
    const uint16_t key = Get16(&out.plain[1]);
    // There are 768 byte pairs over offsets 8 to 1543. Even offsets are XOR-ed with the key's low
    // byte and 0x5B, odd ones with its high byte and 0x7E.
    for (std::size_t i = 0; i < 768; ++i) {
      out.plain[8 + 2 * i] ^= static_cast<uint8_t>(key) ^ 0x5B;
      out.plain[9 + 2 * i] ^= static_cast<uint8_t>(key >> 8) ^ 0x7E;
    }
  }
  return out;
}

// A 16-bit byte sum over first..last inclusive that wraps modulo 65536. It is 0 when first > last.
uint16_t Sum16(const std::vector<uint8_t>& p, std::size_t first, std::size_t last) {
  uint16_t s = 0;
  for (std::size_t k = first; k <= last; ++k) s = static_cast<uint16_t>(s + p[k]);
  return s;
}

// The product text is the start-up chip prompt, longer than its 16-byte field.
const ConfigTexts DefaultTexts{"Please select chip type...", "", "", ""};

}  // namespace

// The first serial number follows the programmer's place among those found,
// whichever channel it is on.
TEST(ConfigPacket, SerialNumberStartPerPlaceWithWrap) {
  struct Case {
    uint32_t value;
    uint16_t gain;
    std::array<uint32_t, 4> starts;
  };
  // Each start is value + place × gain modulo 2^32. For example 0xFFFFFFF0 + 0xFFFF = 0x1_0000FFEF
  // wraps to 0x0000FFEF, and 0xFFFFFFFF + 1 wraps to 0.
  const Case cases[] = {
      {1000, 5, {1000, 1005, 1010, 1015}},
      {0xFFFFFFFF, 1, {0xFFFFFFFF, 0, 1, 2}},
      {0xFFFFFFF0, 0xFFFF, {0xFFFFFFF0, 0x0000FFEF, 0x0001FFEE, 0x0002FFED}},
  };
  for (const Case& c : cases) {
    for (uint8_t place = 0; place < 4; ++place) {
      // Every channel from place+1 up is tried, so the start depends only on place, never on the
      // channel number.
      for (int n = place + 1; n <= 4; ++n) {
        const Sent p = SendConfig(n, place, SerialSettings(c.value, c.gain), 0x1234, DefaultTexts);
        ASSERT_EQ(p.plain.size(), ConfigLen);
        EXPECT_EQ(Get32(&p.plain[100]), c.starts[place])
            << "place " << int(place) << " channel " << n;
      }
    }
  }
}

TEST(ConfigPacket, UnwhitenedPayloadHasTagFieldsAndBothCheckPairs) {
  // Keys 0, 0xA55A and 0xFFFE cover no whitening beyond the constants, mixed bits and a high key.
  for (uint16_t key : {uint16_t{0}, uint16_t{0xA55A}, uint16_t{0xFFFE}}) {
    const PacketSettings s = SerialSettings(0x01020304, 2);
    const Sent p = SendConfig(2, 1, s, key, DefaultTexts);
    ASSERT_EQ(p.wire.size(), ConfigLen);
    // The packet check covers the whitened wire bytes, whereas the check pairs below cover the
    // plain bytes.
    EXPECT_TRUE(PacketIsWhole(p.wire));  // final check over the whitened bytes
    const std::vector<uint8_t>& q = p.plain;
    EXPECT_EQ(q[0], CmdDownloadConfig);
    EXPECT_EQ(Get16(&q[1]), key);
    EXPECT_EQ(q[3], '6');
    EXPECT_EQ(q[4], 0x11);
    EXPECT_EQ(q[5], 0x12);
    EXPECT_EQ(Get16(&q[6]), 0x0600);
    EXPECT_EQ(std::string(q.begin() + 8, q.begin() + 12), "KQRV");
    EXPECT_EQ(q[12 + 1], '6');  // ParamBlock at 12
    EXPECT_EQ(q[12 + 51], 2);
    EXPECT_EQ(q[92], 15);
    EXPECT_EQ(q[93], 8);
    EXPECT_EQ(Get16(&q[94]), 8);
    EXPECT_EQ(Get32(&q[96]), 0x0000FFF0u);
    // Place 1 with gain 2 gives 0x01020304 + 2 = 0x01020306.
    EXPECT_EQ(Get32(&q[100]), 0x01020306u);
    EXPECT_EQ(Get32(&q[104]), 0x12345678u);
    EXPECT_EQ(q[109], 8);
    for (std::size_t k : {108, 110, 111, 112, 113}) EXPECT_EQ(q[k], 0) << k;
    for (std::size_t k = 246; k < 260; ++k) EXPECT_EQ(q[k], 0) << k;
    for (std::size_t k = 520; k < 1544; ++k) ASSERT_EQ(q[k], 0) << k;
    for (std::size_t k = 76; k < 92; ++k) EXPECT_LT(q[k], 255) << k;
    // Two check pairs: Check16 and Sum16 over 8..259, then again over 8..515. Each later range
    // includes the earlier pairs.
    EXPECT_EQ(Get16(&q[260]), Check16(q, 8, 259));
    EXPECT_EQ(Get16(&q[262]), Sum16(q, 8, 261));
    EXPECT_EQ(Get16(&q[516]), Check16(q, 8, 515));
    EXPECT_EQ(Get16(&q[518]), Sum16(q, 8, 517));
  }
}

TEST(ConfigPacket, KeyZeroWhitensWithTheConstantBytesAlone) {
  // Key 0 leaves only the constant bytes 0x5B and 0x7E to whiten.
  const Sent p = SendConfig(1, 0, DistinctSettings(), 0, DefaultTexts);
  ASSERT_EQ(p.wire.size(), ConfigLen);
  EXPECT_EQ(p.wire[8], 'K' ^ 0x5B);
  EXPECT_EQ(p.wire[9], 'Q' ^ 0x7E);
  EXPECT_EQ(p.wire[1542], 0x5B);  // unset zero bytes show the constants
  EXPECT_EQ(p.wire[1543], 0x7E);
}

TEST(ConfigPacket, TextFields) {
  const ConfigTexts named{"APOLLO3_AMA3B1KK", "firmware_release_candidate_0042_long.hex", "", ""};
  // The second text is 40 characters, so the field keeps only its first 16.
  ASSERT_EQ(named.Product.size(), 40u);
  const Sent p = SendConfig(3, 2, DistinctSettings(), 0x0102, named);
  ASSERT_EQ(p.plain.size(), ConfigLen);
  const std::vector<uint8_t>& q = p.plain;
  EXPECT_EQ(std::string(q.begin() + 264, q.begin() + 280), "APOLLO3_AMA3B1KK");
  EXPECT_EQ(std::string(q.begin() + 280, q.begin() + 296), "firmware_release");
  // An empty text becomes '?' followed by 15 zero bytes.
  for (std::size_t off : {296, 312}) {
    EXPECT_EQ(q[off], '?');
    for (std::size_t k = off + 1; k < off + 16; ++k) EXPECT_EQ(q[k], 0) << k;
  }
  // The start-up chip text is cut to its first 16 bytes.
  const Sent d = SendConfig(1, 0, DistinctSettings(), 0x0102, DefaultTexts);
  EXPECT_EQ(std::string(d.plain.begin() + 264, d.plain.begin() + 280), "Please select ch");
}

TEST(ConfigPacket, FreshRandomFillerAndKeysEveryCall) {
  LinkFixture f;
  f.link.SendConfigPacket(CmdDownloadConfig, 7, DefaultTexts, 0);
  // Two sends on one fixture: the filler bytes 114..245 must differ between calls, while the text
  // fields 264..327 must match.
  const std::vector<uint8_t> a(f.Pkt(), f.Pkt() + ConfigLen);
  f.link.SendConfigPacket(CmdDownloadConfig, 7, DefaultTexts, 0);
  const std::vector<uint8_t> b(f.Pkt(), f.Pkt() + ConfigLen);
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 114, a.begin() + 246),
            std::vector<uint8_t>(b.begin() + 114, b.begin() + 246));
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 264, a.begin() + 328),
            std::vector<uint8_t>(b.begin() + 264, b.begin() + 328));  // texts
}
