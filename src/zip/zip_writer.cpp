/*
 * Builds a ZIP archive front to back for a sink that cannot seek, so nothing already written can
 * be corrected. BeginEntry only notes the entry; the first data or the end of the entry writes the
 * local header, and by then it is known whether a data descriptor will follow. CRC, size and
 * offset collect in the entry list, from which Finish writes the central directory. All output
 * passes through one method that counts bytes, and every stored offset comes from that count.
 */
#include "zip/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace lopak::zip {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;

constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kVersionDefault = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// These limits are 64-bit so that std::min can compare them directly with sizes, offsets and
// counts.
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;

// Appends little-endian numbers to a record.
class Record {
 public:
  explicit Record(std::size_t reserve) { bytes_.reserve(reserve); }
  Record& U16(std::uint64_t value) { return Put(value, 2); }
  Record& U32(std::uint64_t value) { return Put(value, 4); }
  Record& U64(std::uint64_t value) { return Put(value, 8); }
  Record& Bytes(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  // The view points into the record, so it must be used before the record is changed or goes away.
  std::string_view View() const { return bytes_; }

 private:
  // Writes the lowest byte first whatever the machine's byte order, and drops the bits above
  // `size` bytes, so callers must limit the value beforehand.
  Record& Put(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string bytes_;
};

// An empty name passes. Control characters fail just as bytes from 0x80 up do, and such a name
// gets the UTF-8 flag.
bool IsPrintableAscii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E;
  });
}

}  // namespace

DosDateTime DosDateTimeOf(const std::tm& local) {
  int year = local.tm_year + 1900;
  // The year has seven bits, counted from 1980, hence the end at 2107.
  if (year < 1980 || year > 2107) return {0, (1 << 5) | 1};
  DosDateTime result;
  // The factors place hours from bit 11 and minutes from bit 5; in the date, the year starts at
  // bit 9 and the month at bit 5. 2024-03-05 07:08:09 gives time 0x3904 and date 0x5865.
  result.time = static_cast<std::uint16_t>(local.tm_hour * 2048 + local.tm_min * 32 +
                                           local.tm_sec / 2);
  result.date = static_cast<std::uint16_t>((year - 1980) * 512 + (local.tm_mon + 1) * 32 +
                                           local.tm_mday);
  return result;
}

std::string EntryNameOf(std::string_view path, std::string_view root) {
  std::size_t cut = root.size();
  // Root "/srv/www" cuts nine characters from "/srv/www/a/b.txt" and leaves "a/b.txt"; root "/"
  // cuts just one. A path equal to the root gives an empty name.
  if (root.empty() || root.back() != '/') ++cut;
  if (cut > path.size()) return {};
  return std::string(path.substr(cut));
}

ZipWriter::ZipWriter(ByteSink& sink) : sink_(sink) {}

void ZipWriter::Emit(std::string_view bytes) {
  sink_.Write(bytes);
  bytes_written_ += bytes.size();
}

void ZipWriter::BeginEntry(std::string name, std::uint16_t dos_time, std::uint16_t dos_date,
                           std::uint32_t external_attributes) {
  if (finished_) throw std::logic_error("The archive has been finished.");
  if (in_entry_) throw std::logic_error("An entry is still open.");
  if (name.size() > kMax16) throw std::length_error("The entry name is longer than 65535 bytes.");
  Entry entry;
  entry.flags = IsPrintableAscii(name) ? 0 : kFlagUtf8Name;
  entry.name = std::move(name);
  entry.dos_time = dos_time;
  entry.dos_date = dos_date;
  entry.external_attributes = external_attributes;
  // The local header will start exactly here, because nothing else can be written before it:
  // another entry is refused while this one is open, and Finish closes it first.
  entry.offset = bytes_written_;
  entries_.push_back(std::move(entry));
  in_entry_ = true;
  header_written_ = false;
}

void ZipWriter::WriteLocalHeader(Entry& entry) {
  // CRC-32 and sizes are always 0 here: with data they follow in the descriptor, without data
  // they are 0 anyway.
  Record record(30 + entry.name.size());
  record.U32(kLocalHeaderSignature)
      .U16(kVersionDefault)
      .U16(entry.flags)
      .U16(0)
      .U16(entry.dos_time)
      .U16(entry.dos_date)
      .U32(0)
      .U32(0)
      .U32(0)
      .U16(entry.name.size())
      .U16(0)
      .Bytes(entry.name);
  Emit(record.View());
  header_written_ = true;
}

void ZipWriter::WriteData(std::string_view bytes) {
  if (!in_entry_) throw std::logic_error("No entry is open.");
  if (bytes.empty()) return;
  Entry& entry = entries_.back();
  if (!header_written_) {
    // The sizes are unknown while the data streams, so they come after it.
    entry.flags |= kFlagDataDescriptor;
    // The flag has to be set before this call, since the header copies it out; the central header
    // later repeats the same flags.
    WriteLocalHeader(entry);
  }
  // zlib's crc32 takes an unsigned int length; feed it in pieces that fit.
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::size_t piece = std::min<std::size_t>(rest.size(), std::numeric_limits<uInt>::max());
    // Each piece continues from the previous result, so neither the size of the pieces nor the
    // number of WriteData calls affects the checksum. The starting value 0 is the CRC of no data.
    entry.crc32 = static_cast<std::uint32_t>(
        crc32(entry.crc32, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(piece)));
    rest.remove_prefix(piece);
  }
  entry.size += bytes.size();
  Emit(bytes);
}

void ZipWriter::EndEntry() {
  if (!in_entry_) throw std::logic_error("No entry is open.");
  Entry& entry = entries_.back();
  in_entry_ = false;
  if (!header_written_) {
    // Without data the descriptor flag was never set, so no descriptor may follow.
    WriteLocalHeader(entry);
    return;
  }
  Record record(24);
  record.U32(kDataDescriptorSignature).U32(entry.crc32);
  if (entry.size > kMax32) {
    record.U64(entry.size).U64(entry.size);
  } else {
    record.U32(entry.size).U32(entry.size);
  }
  Emit(record.View());
}

void ZipWriter::WriteCentralDirectoryHeader(const Entry& entry) {
  bool large_size = entry.size > kMax32;
  bool large_offset = entry.offset > kMax32;
  // The Zip64 field holds only the values that do not fit. An entry of 5 GiB at offset 0 needs 16
  // bytes for its two sizes, 20 with the field's own id and length, and raises the version to 45.
  std::uint16_t extra_data_size = (large_size ? 16 : 0) + (large_offset ? 8 : 0);
  std::uint16_t extra_size = extra_data_size > 0 ? 4 + extra_data_size : 0;
  std::uint16_t version = extra_size > 0 ? kVersionZip64 : kVersionDefault;

  Record record(46 + entry.name.size() + extra_size);
  record.U32(kCentralHeaderSignature)
      .U16(kMadeByUnix | version)
      .U16(version)
      .U16(entry.flags)
      .U16(0)
      .U16(entry.dos_time)
      .U16(entry.dos_date)
      .U32(entry.crc32)
      .U32(std::min(entry.size, kMax32))
      .U32(std::min(entry.size, kMax32))
      .U16(entry.name.size())
      .U16(extra_size)
      .U16(0)
      .U16(0)
      .U16(0)
      .U32(entry.external_attributes)
      .U32(std::min(entry.offset, kMax32))
      .Bytes(entry.name);
  if (extra_size > 0) {
    record.U16(kZip64ExtraId).U16(extra_data_size);
    // The order is fixed by the format: both sizes first, then the offset.
    if (large_size) record.U64(entry.size).U64(entry.size);
    if (large_offset) record.U64(entry.offset);
  }
  Emit(record.View());
}

void ZipWriter::WriteEndRecords(std::uint64_t directory_offset, std::uint64_t directory_size) {
  std::uint64_t count = entries_.size();
  // Readers look for the Zip64 records as soon as a field of the end record is all ones, so
  // they go out already at the largest value and not only beyond it.
  if (directory_offset >= kMax32 || directory_size >= kMax32 || count >= kMax16) {
    // Taken before the record is emitted, because the locator must point at its first byte.
    std::uint64_t zip64_end_offset = bytes_written_;
    Record zip64_end(56);
    // The 44 is the record's length of 56 without its signature and this length field itself, 12
    // bytes together.
    zip64_end.U32(kZip64EndSignature)
        .U64(44)
        .U16(kVersionZip64)
        .U16(kVersionZip64)
        .U32(0)
        .U32(0)
        .U64(count)
        .U64(count)
        .U64(directory_size)
        .U64(directory_offset);
    Emit(zip64_end.View());
    Record locator(20);
    locator.U32(kZip64LocatorSignature).U32(0).U64(zip64_end_offset).U32(1);
    Emit(locator.View());
  }
  Record end(22);
  end.U32(kEndSignature)
      .U16(0)
      .U16(0)
      .U16(std::min(count, kMax16))
      .U16(std::min(count, kMax16))
      .U32(std::min(directory_size, kMax32))
      .U32(std::min(directory_offset, kMax32))
      .U16(0);
  Emit(end.View());
}

void ZipWriter::Finish() {
  if (finished_) throw std::logic_error("The archive has been finished.");
  if (in_entry_) EndEntry();
  // Set before the directory goes out, so if the sink throws, a second call is refused instead of
  // writing another directory.
  finished_ = true;
  std::uint64_t directory_offset = bytes_written_;
  for (const Entry& entry : entries_) WriteCentralDirectoryHeader(entry);
  // The count has grown by the directory headers just written, so the difference is the
  // directory's size.
  WriteEndRecords(directory_offset, bytes_written_ - directory_offset);
}

}  // namespace lopak::zip
