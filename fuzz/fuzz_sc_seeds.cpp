// Writes the seed corpora of the fuzz_sc_* targets: packets and records made by the
// serialisers, the protocol's byte examples, and phone-like sample buffers.
//   sc_seed_writer <corpus dir>   (writes <dir>/fuzz_sc_coremedia/..., fuzz_sc_sync/..., ...)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "screencapture/coremedia/dict_serializer.h"
#include "screencapture/packet/asyn.h"
#include "screencapture/packet/sync_afmt.h"
#include "tests/screencapture/builders.h"

namespace fs = std::filesystem;
namespace pk = screencapture::packet;
using namespace sctest;

namespace {

// Creates the directory if needed and overwrites any seed already there under that name.
void write(const fs::path& dir, const std::string& name, const Buf& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Host packets carry their length word; the parsers see them without it.
Buf withoutLength(const Buf& packet) {
  // The packet must hold at least its 4-byte length word; the copy starts just past it.
  return Buf(packet.begin() + 4, packet.end());
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the corpus root; otherwise usage is printed and the exit code is 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // Serialised once here, so the dictionary parsers get seeds in the exact form the serialiser
  // writes.
  const Buf afmtDict = screencapture::coremedia::SerializeStringKeyDict(pk::createResponseDict());
  const Buf hpd1Dict =
      screencapture::coremedia::SerializeStringKeyDict(pk::CreateHpd1DeviceInfoDict());
  const Buf hpa1Dict =
      screencapture::coremedia::SerializeStringKeyDict(pk::CreateHpa1DeviceInfoDict());

  const fs::path cm = root / "fuzz_sc_coremedia";
  write(cm, "feed_sbuf_fdsc", feedSbuf(avccSample(64)));
  // The two feed seeds differ only in feedSbuf's second argument.
  write(cm, "feed_sbuf", feedSbuf(avccSample(64), false));
  write(cm, "audio_sbuf", audioSbuf());
  write(cm, "video_fdsc", videoFdsc(1170, 2532, typicalSps(), typicalPps()));
  write(cm, "sound_fdsc", soundFdsc());
  write(cm, "afmt_dict", afmtDict);
  write(cm, "hpd1_dict", hpd1Dict);
  write(cm, "hpa1_dict", hpa1Dict);
  // Written by hand: its 4-byte little-endian length word is 8, the record's whole size, so no
  // entries follow the record code.
  write(cm, "empty_dict", {0x08, 0, 0, 0, 0x74, 0x63, 0x69, 0x64});
  write(cm, "satt_dict", attachments());
  write(cm, "keyv_entry", entry("ObeyEmptyMediaMarkers", bulv(1)));

  // One seed for each sync packet kind, each built by syncPacket from a record code, two numbers
  // and an optional payload.
  const fs::path sync = root / "fuzz_sc_sync";
  write(sync, "cwpa", syncPacket(sc::CwpaMagic, 1, 0x10, u64le(0x7FAB00001234)));
  // The payload is a 64-bit value followed by a dictionary nested in a dictionary, so the seed
  // reaches the nested-value parsing.
  write(sync, "cvrp",
        syncPacket(sc::CvrpMagic, 1, 0x11,
                   cat({u64le(0x7FAB00005678),
                        dict({entry("PreparedQueueHighWaterLevel",
                                    dict({entry("value", nmbvUInt64(5)),
                                          entry("timescale", nmbvInt32(30))}))})})));
  write(sync, "clok", syncPacket(sc::ClokMagic, 0x1234, 0xABCD));
  write(sync, "time", syncPacket(sc::TimeMagic, 0x1234, 0x12));
  write(sync, "afmt", syncPacket(sc::AfmtMagic, 0x2000, 0x13, asbd48k()));
  write(sync, "skew", syncPacket(sc::SkewMagic, 0x2000, 0x14));
  write(sync, "og", syncPacket(sc::OgMagic, 0x1234, 0x15, u32le(0)));
  write(sync, "stop", syncPacket(sc::StopMagic, 0x1234, 0x16));

  // The fuzz_sc_asyn target sees packets without their length word: the first seven seeds are
  // built by asynPacket, the last three by the library's host-side builders.
  const fs::path asyn = root / "fuzz_sc_asyn";
  write(asyn, "feed", asynPacket(sc::FeedMagic, 0x1234, feedSbuf(avccSample(64))));
  write(asyn, "eat", asynPacket(sc::EatMagic, 0x2000, audioSbuf()));
  write(asyn, "rels", asynPacket(sc::RelsMagic, 0x1234));
  write(asyn, "sprp", asynPacket(sc::SprpMagic, 0x1234, entry("ObeyEmptyMediaMarkers", bulv(1))));
  // A 4-byte value, four zero bytes, then a CMTime of 3000 over 600.
  write(asyn, "srat",
        asynPacket(sc::SratMagic, 0x1234,
                   cat({{0x00, 0x00, 0x80, 0x3F}, {0, 0, 0, 0}, cmtime(3000, 600)})));
  write(asyn, "tbas", asynPacket(sc::TbasMagic, 0x1234, u64le(0x7FAB0000AAAA)));
  // The payload is 36 zero bytes.
  write(asyn, "tjmp", asynPacket(sc::TjmpMagic, 0x1234, Buf(36, 0)));
  // These builders return packets with the length word, so withoutLength strips it to match what
  // the parsers are given.
  write(asyn, "need", withoutLength(pk::AsynNeedPacketBytes(0x7F8A12345678)));
  write(asyn, "hpd1", withoutLength(pk::NewAsynHpd1Packet(pk::CreateHpd1DeviceInfoDict())));
  write(asyn, "hpa1", withoutLength(pk::NewAsynHpa1Packet(pk::CreateHpa1DeviceInfoDict(), 0x1)));
  return 0;
}
