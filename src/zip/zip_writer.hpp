#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace lopak::zip {

// Where the archive's bytes go, in order; it cannot seek.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// MS-DOS time and date of a local broken-down time; a year before 1980 or after 2107 gives
// 1980-01-01 00:00:00 (time 0, date 0x0021). Seconds are stored halved, the remainder dropped.
struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
DosDateTime DosDateTimeOf(const std::tm& local);

// The entry name of `path`: the path without `root` and the "/" after it (only the root is cut
// when it ends with "/"). `path` must lie under `root`.
std::string EntryNameOf(std::string_view path, std::string_view root);

// Writes a ZIP archive of stored (uncompressed) entries straight to a sink: each entry's local
// header, its data and a data descriptor, then the central directory and the end records, with
// Zip64 records only where sizes, offsets or the entry count need them. Keeps nothing but the
// list of entries for the central directory. Misuse (data outside an entry, an entry after
// Finish) throws std::logic_error.
class ZipWriter {
 public:
  explicit ZipWriter(ByteSink& sink);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry; nothing is written until its first data or its end. Throws
  // std::length_error for a name of more than 65,535 bytes.
  void BeginEntry(std::string name, std::uint16_t dos_time, std::uint16_t dos_date,
                  std::uint32_t external_attributes);
  // Appends data to the open entry; the first non-empty call writes its local header first.
  void WriteData(std::string_view bytes);
  // Ends the open entry: its data descriptor, or its local header alone when it has no data.
  void EndEntry();
  // Ends an open entry, then writes the central directory and the end records. Only once.
  void Finish();

  // Bytes handed to the sink so far.
  std::uint64_t BytesWritten() const { return bytes_written_; }
  std::size_t EntryCount() const { return entries_.size(); }
  bool InEntry() const { return in_entry_; }
  bool Finished() const { return finished_; }

 private:
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t size = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t offset = 0;
  };

  void Emit(std::string_view bytes);
  void WriteLocalHeader(Entry& entry);
  void WriteCentralDirectoryHeader(const Entry& entry);
  void WriteEndRecords(std::uint64_t directory_offset, std::uint64_t directory_size);

  ByteSink& sink_;
  std::vector<Entry> entries_;
  std::uint64_t bytes_written_ = 0;
  bool in_entry_ = false;
  bool header_written_ = false;
  bool finished_ = false;
};

}  // namespace lopak::zip
