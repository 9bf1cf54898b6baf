/*
 * Drives ZipWriter against in-memory sinks and checks the archive it emits field by field, at
 * offsets worked out by hand from the record sizes. StringSink holds small archives whole, while
 * TailSink holds only the end of very large ones; Read and its wrappers decode the numbers from
 * either. Each archive follows the order BeginEntry, WriteData, EndEntry, Finish, and the misuse
 * test steps out of that order on purpose. Two table-driven tests cover the free functions
 * DosDateTimeOf and EntryNameOf.
 */
#include "zip/zip_writer.hpp"

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace lopak::zip {
namespace {

// Signatures are written as the numbers U32 yields from little-endian bytes: 0x04034B50 stands in
// the archive as 50 4B 03 04, that is "PK" followed by 3 and 4.
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kDescriptorSignature = 0x08074B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
// Octal: a regular file with rw-r--r--, 0x81A4 in hex. Callers shift it left by 16 to form the
// external attributes.
constexpr std::uint32_t kModeFile644 = 0100644;

class StringSink : public ByteSink {
 public:
  void Write(std::string_view bytes) override { bytes_.append(bytes); }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Counts what it is given and keeps only the last bytes, for archives too large to hold.
class TailSink : public ByteSink {
 public:
  // Must cover the longest stretch a test asks Last for, which is 230 bytes in the four-gibibyte
  // test.
  static constexpr std::size_t kKeep = 512;
  void Write(std::string_view bytes) override {
    count_ += bytes.size();
    // A block this long replaces the whole tail, so the 1 MiB writes copy just 512 bytes each.
    if (bytes.size() >= kKeep) {
      tail_.assign(bytes.substr(bytes.size() - kKeep));
      return;
    }
    tail_.append(bytes);
    // Shorter writes may cross the limit: 512 kept bytes plus 511 new ones make 1023, of which the
    // oldest 511 are dropped.
    if (tail_.size() > kKeep) tail_.erase(0, tail_.size() - kKeep);
  }
  std::uint64_t Count() const { return count_; }
  // The last `size` bytes of the stream.
  std::string_view Last(std::size_t size) const {
    // Needs size <= tail_.size(); otherwise the subtraction wraps and substr throws
    // std::out_of_range. The view points into tail_, so use it before the next Write.
    return std::string_view(tail_).substr(tail_.size() - size);
  }

 private:
  std::uint64_t count_ = 0;
  std::string tail_;
};

// Decodes a little-endian number by starting at its highest byte and shifting down: bytes 50 4B
// give 0x4B, then 0x4B50. A range past the end records a test failure and yields 0, so the loop
// doesn't index outside the view. The cast to unsigned char matters where char is signed: without
// it a byte such as 0xA4 would be sign-extended and set all higher bits.
std::uint64_t Read(std::string_view bytes, std::size_t at, int size) {
  EXPECT_LE(at + size, bytes.size()) << "read past the end at " << at;
  if (at + size > bytes.size()) return 0;
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint64_t U16(std::string_view bytes, std::size_t at) { return Read(bytes, at, 2); }
std::uint64_t U32(std::string_view bytes, std::size_t at) { return Read(bytes, at, 4); }
std::uint64_t U64(std::string_view bytes, std::size_t at) { return Read(bytes, at, 8); }

// Takes calendar values and shifts them to the std::tm base, with years from 1900 and months from
// 0. Nothing is normalised, and the weekday, day of year and daylight saving fields stay 0.
std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(ZipWriterTest, EmptyArchiveIsTheEndRecordAlone) {
  StringSink sink;
  ZipWriter writer(sink);
  writer.Finish();
  // The 4 signature bytes and 18 zero bytes make the 22-byte end record: no entries, no directory
  // size and no comment.
  EXPECT_EQ(sink.Bytes(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(writer.BytesWritten(), 22u);
}

TEST(ZipWriterTest, OneSmallFileGivesTheExactRecords) {
  StringSink sink;
  ZipWriter writer(sink);
  const std::uint16_t time = 0x5A3D;
  const std::uint16_t date = 0x5861;
  writer.BeginEntry("a.txt", time, date, kModeFile644 << 16);
  writer.WriteData("abc");
  writer.EndEntry();
  writer.Finish();
  const std::string& z = sink.Bytes();
  // 35 header + 3 data + 16 descriptor + 51 central + 22 end = 127. The assertion stops the test
  // on a mismatch, since every offset below depends on this layout.
  ASSERT_EQ(z.size(), 127u);
  EXPECT_EQ(writer.BytesWritten(), 127u);
  const std::uint64_t crc_abc = 0x352441C2;

  // Local file header, 35 bytes at 0.
  EXPECT_EQ(U32(z, 0), kLocalSignature);
  EXPECT_EQ(U16(z, 4), 20u);
  // Bit 3 says that the CRC-32 and sizes follow the data in a descriptor. They are still unknown
  // when the header goes out, so its three fields at 14, 18 and 22 hold zero.
  EXPECT_EQ(U16(z, 6), 0x0008u);
  // Method 0 is stored: the data appears unchanged at 35, and both size fields hold the same
  // value.
  EXPECT_EQ(U16(z, 8), 0u);
  EXPECT_EQ(U16(z, 10), time);
  EXPECT_EQ(U16(z, 12), date);
  EXPECT_EQ(U32(z, 14), 0u);
  EXPECT_EQ(U32(z, 18), 0u);
  EXPECT_EQ(U32(z, 22), 0u);
  EXPECT_EQ(U16(z, 26), 5u);
  EXPECT_EQ(U16(z, 28), 0u);
  EXPECT_EQ(z.substr(30, 5), "a.txt");
  EXPECT_EQ(z.substr(35, 3), "abc");

  // Data descriptor, 16 bytes at 38.
  EXPECT_EQ(U32(z, 38), kDescriptorSignature);
  EXPECT_EQ(U32(z, 42), crc_abc);
  EXPECT_EQ(U32(z, 46), 3u);
  EXPECT_EQ(U32(z, 50), 3u);

  // Central directory header, 51 bytes at 54.
  EXPECT_EQ(U32(z, 54), kCentralSignature);
  EXPECT_EQ(U16(z, 58), 0x0314u);  // made by UNIX, version 2.0
  EXPECT_EQ(U16(z, 60), 20u);
  EXPECT_EQ(U16(z, 62), 0x0008u);
  EXPECT_EQ(U16(z, 64), 0u);
  EXPECT_EQ(U16(z, 66), time);
  EXPECT_EQ(U16(z, 68), date);
  EXPECT_EQ(U32(z, 70), crc_abc);
  EXPECT_EQ(U32(z, 74), 3u);
  EXPECT_EQ(U32(z, 78), 3u);
  EXPECT_EQ(U16(z, 82), 5u);
  EXPECT_EQ(U16(z, 84), 0u);
  EXPECT_EQ(U16(z, 86), 0u);
  EXPECT_EQ(U16(z, 88), 0u);
  EXPECT_EQ(U16(z, 90), 0u);
  // The mode 0x81A4 in the high 16 bits, the low half zero.
  EXPECT_EQ(U32(z, 92), 0x81A40000u);
  EXPECT_EQ(U32(z, 96), 0u);
  EXPECT_EQ(z.substr(100, 5), "a.txt");

  // End of central directory record, 22 bytes at 105.
  EXPECT_EQ(U32(z, 105), kEndSignature);
  EXPECT_EQ(U16(z, 109), 0u);
  EXPECT_EQ(U16(z, 111), 0u);
  EXPECT_EQ(U16(z, 113), 1u);
  EXPECT_EQ(U16(z, 115), 1u);
  // The directory is one 51-byte header and starts at 35 + 3 + 16 = 54.
  EXPECT_EQ(U32(z, 117), 51u);
  EXPECT_EQ(U32(z, 121), 54u);
  EXPECT_EQ(U16(z, 125), 0u);
}

// Bit 0x0800 marks a name as UTF-8 and is expected once any byte lies outside 0x20..0x7E. Bit
// 0x0008 depends on whether data arrived, so a writer that can only append can't settle the local
// header's flags before the first non-empty write or the end of the entry.
TEST(ZipWriterTest, NameFlagAndEmptyEntryHaveNoDescriptor) {
  struct Case {
    std::string_view name;
    std::uint16_t utf8_flag;
  };
  const Case cases[] = {
      {"a b.txt", 0},             // a blank is printable ASCII
      {"~!/x.txt", 0},
      {"caf\xC3\xA9.txt", 0x0800},
      {"a\tb", 0x0800},           // control characters are outside 0x20..0x7E
      {"del\x7F", 0x0800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSink sink;
    ZipWriter writer(sink);
    // An empty entry first, then one with data: the second's offsets must follow the first's
    // 30-byte header directly, with no descriptor in between.
    writer.BeginEntry(std::string(c.name), 1, 2, kModeFile644 << 16);
    // A zero-length write must not count as data, or the entry would gain bit 3 and a descriptor.
    writer.WriteData("");
    writer.EndEntry();
    writer.BeginEntry(std::string(c.name), 1, 2, kModeFile644 << 16);
    writer.WriteData("xy");
    writer.EndEntry();
    writer.Finish();
    const std::string& z = sink.Bytes();
    const std::size_t n = c.name.size();

    EXPECT_EQ(U32(z, 0), kLocalSignature);
    EXPECT_EQ(U16(z, 6), c.utf8_flag);
    EXPECT_EQ(U32(z, 14), 0u);
    EXPECT_EQ(U32(z, 18), 0u);
    EXPECT_EQ(U32(z, 22), 0u);
    EXPECT_EQ(z.substr(30, n), c.name);

    // The offsets build on each other. For "a b.txt", n is 7: second 37, descriptor 76, central
    // 92, central2 145, end 198, total 220.
    const std::size_t second = 30 + n;
    EXPECT_EQ(U32(z, second), kLocalSignature);
    EXPECT_EQ(U16(z, second + 6), c.utf8_flag | 0x0008u);
    const std::size_t descriptor = second + 30 + n + 2;
    EXPECT_EQ(U32(z, descriptor), kDescriptorSignature);

    const std::size_t central = descriptor + 16;
    EXPECT_EQ(U32(z, central), kCentralSignature);
    EXPECT_EQ(U16(z, central + 8), c.utf8_flag);
    EXPECT_EQ(U32(z, central + 16), 0u);  // CRC-32
    EXPECT_EQ(U32(z, central + 20), 0u);
    EXPECT_EQ(U32(z, central + 24), 0u);
    EXPECT_EQ(U32(z, central + 42), 0u);  // offset
    EXPECT_EQ(z.substr(central + 46, n), c.name);

    const std::size_t central2 = central + 46 + n;
    EXPECT_EQ(U32(z, central2), kCentralSignature);
    EXPECT_EQ(U16(z, central2 + 8), c.utf8_flag | 0x0008u);
    EXPECT_EQ(U32(z, central2 + 20), 2u);
    // The stored offset must point at the second local header, which shows that the empty entry
    // added only its header and name.
    EXPECT_EQ(U32(z, central2 + 42), second);

    const std::size_t end = central2 + 46 + n;
    ASSERT_EQ(z.size(), end + 22);
    EXPECT_EQ(U32(z, end), kEndSignature);
    EXPECT_EQ(U16(z, end + 8), 2u);
    EXPECT_EQ(U32(z, end + 12), end - central);
    EXPECT_EQ(U32(z, end + 16), central);
  }
}

TEST(ZipWriterTest, FinishClosesAPartlyWrittenEntry) {
  StringSink sink;
  ZipWriter writer(sink);
  writer.BeginEntry("part.bin", 0, 0x21, kModeFile644 << 16);
  // The CRC-32 runs on over the writes: "ab" and "c" give that of "abc".
  writer.WriteData("ab");
  writer.WriteData("c");
  // No EndEntry comes first: Finish itself must write the descriptor and count the open entry.
  writer.Finish();
  const std::string& z = sink.Bytes();
  EXPECT_FALSE(writer.InEntry());
  // "part.bin" has 8 characters, so the data starts at 38 and its 3 bytes end at 41. The 16-byte
  // descriptor then puts the central header at 57.
  EXPECT_EQ(U32(z, 41), kDescriptorSignature);
  EXPECT_EQ(U32(z, 45), 0x352441C2u);
  EXPECT_EQ(U32(z, 49), 3u);
  EXPECT_EQ(U32(z, 57), kCentralSignature);
  EXPECT_EQ(U32(z, 57 + 24), 3u);
  EXPECT_EQ(U16(z, z.size() - 22 + 8), 1u);
}

TEST(ZipWriterTest, ExternalAttributesCarryTheModeInTheHighHalf) {
  const std::uint32_t modes[] = {0100644, 0100600, 0100755};
  const std::uint32_t expected[] = {0x81A40000, 0x81800000, 0x81ED0000};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(modes[i]);
    StringSink sink;
    ZipWriter writer(sink);
    writer.BeginEntry("f", 0, 0x21, modes[i] << 16);
    writer.EndEntry();
    writer.Finish();
    // With a one-letter name and no data the central header starts at 31, and its external
    // attributes stand 38 bytes in.
    EXPECT_EQ(U32(sink.Bytes(), 31 + 38), expected[i]);
  }
}

// Calls out of order throw std::logic_error and an overlong name std::length_error. A refused call
// must leave the writer's state as it was, because the same writer goes on to finish a valid
// archive.
TEST(ZipWriterTest, MisuseIsRefused) {
  StringSink sink;
  ZipWriter writer(sink);
  EXPECT_THROW(writer.WriteData("x"), std::logic_error);
  EXPECT_THROW(writer.EndEntry(), std::logic_error);
  // The name length field has 16 bits, so 65535 is the longest name that fits and 65536 would wrap
  // to 0.
  EXPECT_THROW(writer.BeginEntry(std::string(65536, 'n'), 0, 0x21, 0), std::length_error);
  writer.BeginEntry(std::string(65535, 'n'), 0, 0x21, 0);
  EXPECT_THROW(writer.BeginEntry("second", 0, 0x21, 0), std::logic_error);
  writer.EndEntry();
  writer.Finish();
  EXPECT_THROW(writer.BeginEntry("late", 0, 0x21, 0), std::logic_error);
  EXPECT_THROW(writer.Finish(), std::logic_error);
  // The first header in the sink belongs to the accepted name, so the refused one wrote nothing.
  EXPECT_EQ(U16(sink.Bytes(), 26), 65535u);
}

// The time packs as hour * 2048 + minute * 32 + second / 2, the date as (year - 1980) * 512 +
// month * 32 + day. Seven bits for the year reach 1980 to 2107. Dates on either side become
// midnight on 1 January 1980, time 0 and date 0x0021, with the original time of day dropped too.
TEST(DosDateTimeOfTest, PacksLocalTimeWithTheEpochFallback) {
  struct Case {
    std::tm local;
    std::uint16_t time;
    std::uint16_t date;
  };
  const Case cases[] = {
      // Seconds are halved, the odd one dropped: 10:15:59 reads back as 10:15:58.
      {LocalTime(2024, 3, 5, 10, 15, 59), 10 * 2048 + 15 * 32 + 29, 44 * 512 + 3 * 32 + 5},
      {LocalTime(1980, 1, 1, 0, 0, 0), 0, 0x0021},
      {LocalTime(2107, 12, 31, 23, 59, 58), 23 * 2048 + 59 * 32 + 29, 127 * 512 + 12 * 32 + 31},
      {LocalTime(1979, 12, 31, 23, 59, 59), 0, 0x0021},
      {LocalTime(1975, 6, 15, 12, 30, 0), 0, 0x0021},
      {LocalTime(2108, 1, 1, 0, 0, 0), 0, 0x0021},
      {LocalTime(2110, 6, 15, 12, 30, 0), 0, 0x0021},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.local.tm_year + 1900) + "-" + std::to_string(c.local.tm_mon + 1) +
                 "-" + std::to_string(c.local.tm_mday));
    DosDateTime result = DosDateTimeOf(c.local);
    EXPECT_EQ(result.time, c.time);
    EXPECT_EQ(result.date, c.date);
  }
}

// The name must come out relative, without a leading slash. A root of "/" already ends in its
// slash, so cutting one more character there would turn "a.txt" into ".txt".
TEST(EntryNameOfTest, CutsTheRootWithOrWithoutItsSlash) {
  struct Case {
    std::string_view path;
    std::string_view root;
    std::string_view name;
  };
  const Case cases[] = {
      {"/srv/share/docs/a.txt", "/srv/share", "docs/a.txt"},
      {"/srv/share/docs/a.txt", "/srv/share/", "docs/a.txt"},
      {"/srv/share/a.txt", "/srv/share", "a.txt"},
      {"/a.txt", "/", "a.txt"},
      {"/docs/img/b.png", "/", "docs/img/b.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + std::string(c.root));
    EXPECT_EQ(EntryNameOf(c.path, c.root), c.name);
  }
}

// Empty entries named "f": 31 bytes of local header and 47 of central header each.
void WriteEmptyEntries(ZipWriter& writer, std::size_t count) {
  // The name repeats on purpose: the writer has to accept duplicates. Finish is left to the
  // caller.
  for (std::size_t i = 0; i < count; ++i) {
    writer.BeginEntry("f", 0, 0x21, kModeFile644 << 16);
    writer.EndEntry();
  }
}

// 65534 is the highest count the 16-bit fields can state plainly, as 0xFFFF is the marker that
// sends readers to the Zip64 record.
TEST(ZipWriterZip64Test, EntryCountBelowTheLimitKeepsTheClassicEnd) {
  TailSink sink;
  ZipWriter writer(sink);
  WriteEmptyEntries(writer, 65534);
  writer.Finish();
  std::string_view end = sink.Last(22);
  EXPECT_EQ(U32(end, 0), kEndSignature);
  EXPECT_EQ(U16(end, 8), 65534u);
  EXPECT_EQ(U16(end, 10), 65534u);
  EXPECT_EQ(U32(end, 12), 65534u * 47);
  EXPECT_EQ(U32(end, 16), 65534u * 31);
  EXPECT_EQ(sink.Count(), 65534u * 78 + 22);
  // What stands before the end record is the last central header's name, not a locator.
  EXPECT_NE(U32(sink.Last(42), 0), kZip64LocatorSignature);
}

// A count of 65535 equals the marker 0xFFFF, so it has to move to the Zip64 record even though it
// would fit in 16 bits.
TEST(ZipWriterZip64Test, EntryCountAtTheLimitAddsZip64EndRecords) {
  TailSink sink;
  ZipWriter writer(sink);
  WriteEmptyEntries(writer, 65535);
  writer.Finish();
  const std::uint64_t directory_offset = 65535u * 31;
  const std::uint64_t directory_size = 65535u * 47;
  ASSERT_EQ(sink.Count(), directory_offset + directory_size + 56 + 20 + 22);

  // 56 bytes of Zip64 end record, 20 of locator and 22 of classic end record make 98.
  std::string_view zip64_end = sink.Last(98);
  EXPECT_EQ(U32(zip64_end, 0), kZip64EndSignature);
  // The record's own size leaves out its signature and this 8-byte field: 56 - 12 = 44.
  EXPECT_EQ(U64(zip64_end, 4), 44u);
  EXPECT_EQ(U16(zip64_end, 12), 45u);
  EXPECT_EQ(U16(zip64_end, 14), 45u);
  EXPECT_EQ(U32(zip64_end, 16), 0u);
  EXPECT_EQ(U32(zip64_end, 20), 0u);
  EXPECT_EQ(U64(zip64_end, 24), 65535u);
  EXPECT_EQ(U64(zip64_end, 32), 65535u);
  EXPECT_EQ(U64(zip64_end, 40), directory_size);
  EXPECT_EQ(U64(zip64_end, 48), directory_offset);

  std::string_view locator = sink.Last(42);
  EXPECT_EQ(U32(locator, 0), kZip64LocatorSignature);
  EXPECT_EQ(U32(locator, 4), 0u);
  // The Zip64 end record directly follows the directory, so its offset is the sum of the
  // directory's offset and size.
  EXPECT_EQ(U64(locator, 8), directory_offset + directory_size);
  EXPECT_EQ(U32(locator, 16), 1u);

  std::string_view end = sink.Last(22);
  EXPECT_EQ(U32(end, 0), kEndSignature);
  EXPECT_EQ(U16(end, 8), 0xFFFFu);
  EXPECT_EQ(U16(end, 10), 0xFFFFu);
  // Only fields that overflow take the marker; size and offset are far below 4 GiB and keep their
  // real values.
  EXPECT_EQ(U32(end, 12), directory_size);
  EXPECT_EQ(U32(end, 16), directory_offset);
}

TEST(ZipWriterZip64Test, EntryOverFourGibibytesUsesZip64Fields) {
  TailSink sink;
  ZipWriter writer(sink);
  const std::string block(1 << 20, 'z');
  const std::uint64_t blocks = 4097;  // 1 MiB more than 4 GiB
  const std::uint64_t size = blocks * block.size();
  // Guards the setup: 4097 * 1048576 = 4296015872 must exceed the 32-bit limit, or the checks
  // below would test the classic layout.
  ASSERT_GT(size, 0xFFFFFFFFu);

  writer.BeginEntry("big.bin", 0, 0x21, kModeFile644 << 16);
  for (std::uint64_t i = 0; i < blocks; ++i) writer.WriteData(block);
  writer.EndEntry();
  // The local header has no Zip64 field, so only the descriptor grows to 8-byte sizes.
  std::string_view descriptor = sink.Last(24);
  EXPECT_EQ(U32(descriptor, 0), kDescriptorSignature);
  // CRC-32 of 4,097 MiB of "z", computed apart with Python's zlib.crc32.
  const std::uint64_t crc = 0x34BA8A1D;
  EXPECT_EQ(U32(descriptor, 4), crc);
  EXPECT_EQ(U64(descriptor, 8), size);
  EXPECT_EQ(U64(descriptor, 16), size);
  // Local header, 7-letter name, data and the 24-byte descriptor: the next entry starts at
  // 4296015933.
  const std::uint64_t small_offset = 30 + 7 + size + 24;
  ASSERT_EQ(sink.Count(), small_offset);

  // The next entry's header lies beyond 4 GiB: only its offset goes to the extra field.
  writer.BeginEntry("s", 0, 0x21, kModeFile644 << 16);
  writer.WriteData("abc");
  writer.EndEntry();
  writer.Finish();
  // The small entry keeps the 16-byte descriptor, since its own sizes fit in 32 bits whatever its
  // offset.
  const std::uint64_t directory_offset = small_offset + 31 + 3 + 16;
  // An extra field has a 4-byte head of id and length. Two 8-byte sizes make it 20 bytes here, and
  // one 8-byte offset makes it 12 below.
  const std::size_t big_header = 46 + 7 + 20;
  const std::size_t small_header = 46 + 1 + 12;
  const std::size_t tail = big_header + small_header + 56 + 20 + 22;
  ASSERT_EQ(sink.Count(), directory_offset + tail);

  // The last 230 bytes are the directory, 73 + 59, and the three closing records, 98, so index 0
  // is the first central header.
  std::string_view central = sink.Last(tail);
  EXPECT_EQ(U32(central, 0), kCentralSignature);
  EXPECT_EQ(U16(central, 4), 0x032Du);  // made by UNIX, version 4.5
  EXPECT_EQ(U16(central, 6), 45u);
  EXPECT_EQ(U32(central, 16), crc);
  // All ones in a size field tell the reader to take the value from the extra field.
  EXPECT_EQ(U32(central, 20), 0xFFFFFFFFu);
  EXPECT_EQ(U32(central, 24), 0xFFFFFFFFu);
  EXPECT_EQ(U16(central, 30), 20u);  // extra field length
  EXPECT_EQ(U32(central, 42), 0u);   // the offset fits
  EXPECT_EQ(central.substr(46, 7), "big.bin");
  // The extra field starts after the name, at 46 + 7 = 53. Its length of 16 counts the two sizes
  // alone, because the offset fits and is left out.
  EXPECT_EQ(U16(central, 53), 0x0001u);
  EXPECT_EQ(U16(central, 55), 16u);
  EXPECT_EQ(U64(central, 57), size);
  EXPECT_EQ(U64(central, 65), size);

  std::string_view small = central.substr(big_header);
  EXPECT_EQ(U32(small, 0), kCentralSignature);
  // The offset alone calls for version 4.5, even though this entry holds 3 bytes.
  EXPECT_EQ(U16(small, 4), 0x032Du);
  EXPECT_EQ(U16(small, 6), 45u);
  EXPECT_EQ(U32(small, 16), 0x352441C2u);
  EXPECT_EQ(U32(small, 20), 3u);
  EXPECT_EQ(U32(small, 24), 3u);
  EXPECT_EQ(U16(small, 30), 12u);
  EXPECT_EQ(U32(small, 42), 0xFFFFFFFFu);
  EXPECT_EQ(U16(small, 47), 0x0001u);
  EXPECT_EQ(U16(small, 49), 8u);
  EXPECT_EQ(U64(small, 51), small_offset);

  std::string_view zip64_end = central.substr(big_header + small_header);
  EXPECT_EQ(U32(zip64_end, 0), kZip64EndSignature);
  EXPECT_EQ(U64(zip64_end, 24), 2u);
  EXPECT_EQ(U64(zip64_end, 40), big_header + small_header);
  EXPECT_EQ(U64(zip64_end, 48), directory_offset);
  std::string_view end = sink.Last(22);
  // Count and directory size still fit and stay as they are; only the directory offset, beyond 4
  // GiB, gives way to the marker.
  EXPECT_EQ(U16(end, 8), 2u);
  EXPECT_EQ(U32(end, 12), big_header + small_header);
  EXPECT_EQ(U32(end, 16), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace lopak::zip
