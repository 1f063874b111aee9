#include "log/archive_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/errno_text.h"
#include "common/unique_fd.h"

namespace quillet::log {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndOfCentralSignature = 0x06054b50;
constexpr uint16_t kVersion = 20;  // 2.0: deflate; "made by" MS-DOS, no external attributes
constexpr uint16_t kFlagUtf8Name = 1u << 11;
constexpr uint16_t kMethodDeflate = 8;
constexpr off_t kLocalCrcOffset = 14;  // crc-32, compressed size, uncompressed size
constexpr int kDeflateLevel = 6;
constexpr int kDeflateMemLevel = 8;  // zlib's default; 9 costs ~12% more time for ~0.05% size
constexpr std::size_t kInputBlock = 1 << 20;
constexpr std::size_t kOutputBlock = 1 << 18;
constexpr mode_t kArchiveMode = 0640;
constexpr uint64_t kMaxPlainSize = 0xFFFFFFFEu;  // above this ZIP needs Zip64 records

constexpr std::string_view kTooLarge = "file too large for an archive (4 GiB or more)";
constexpr std::string_view kZlibError = "compression failed: ";

[[noreturn]] void ThrowErrno() { throw std::runtime_error(ErrnoText(errno)); }

void Put16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>(value >> 8));
}

void Put32(std::string* out, uint32_t value) {
  Put16(out, static_cast<uint16_t>(value & 0xFFFF));
  Put16(out, static_cast<uint16_t>(value >> 16));
}

void WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowErrno();
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

// The work file: removed on the way out unless it became the archive.
class WorkFile {
 public:
  explicit WorkFile(const std::string& archive_path) : path_(archive_path + kZipWorkMarker + "XXXXXX") {
    fd_.Reset(mkostemp(path_.data(), O_CLOEXEC));
    if (!fd_.valid()) ThrowErrno();
  }
  ~WorkFile() {
    fd_.Close();
    if (!committed_) unlink(path_.c_str());
  }
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  int fd() const { return fd_.get(); }
  // Closes the work file and renames it to `archive_path`.
  void Commit(const std::string& archive_path) {
    if (fd_.Close() != 0) ThrowErrno();
    if (rename(path_.c_str(), archive_path.c_str()) != 0) ThrowErrno();
    committed_ = true;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&stream_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, kDeflateMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error(std::string(kZlibError) + "deflateInit2");
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
};

// Local header or central header fields shared by both, from "version needed" to the name
// length; sizes and crc as given.
void PutCommon(std::string* out, const ZipEntry& entry, uint32_t crc, uint32_t compressed,
               uint32_t size) {
  Put16(out, kVersion);
  Put16(out, entry.utf8_name ? kFlagUtf8Name : 0);
  Put16(out, kMethodDeflate);
  Put16(out, entry.dos_time);
  Put16(out, entry.dos_date);
  Put32(out, crc);
  Put32(out, compressed);
  Put32(out, size);
  Put16(out, static_cast<uint16_t>(entry.name.size()));
  Put16(out, 0);  // extra field length
}

}  // namespace

void WriteZipArchive(int source_fd, const ZipEntry& entry, const std::string& archive_path) {
  if (entry.name.size() > std::numeric_limits<uint16_t>::max()) {
    throw std::runtime_error("entry name too long");
  }
  // Known too large before a byte is read: such a file is skipped at once, not after
  // compressing gigabytes.
  struct stat source_stat;
  if (fstat(source_fd, &source_stat) == 0 && S_ISREG(source_stat.st_mode) &&
      static_cast<uint64_t>(source_stat.st_size) > kMaxPlainSize) {
    throw std::runtime_error(std::string(kTooLarge));
  }
  WorkFile work(archive_path);
  if (fchmod(work.fd(), kArchiveMode) != 0) ThrowErrno();

  std::string header;
  Put32(&header, kLocalHeaderSignature);
  PutCommon(&header, entry, 0, 0, 0);  // crc and sizes are filled in at the end
  header += entry.name;
  WriteAll(work.fd(), header.data(), header.size());

  // Invariant: every byte read so far went into `crc` and into the deflate stream.
  std::vector<unsigned char> input(kInputBlock);
  std::vector<unsigned char> output(kOutputBlock);
  Deflater deflater;
  z_stream* stream = deflater.get();
  uLong crc = crc32(0, nullptr, 0);
  uint64_t size = 0;
  uint64_t compressed = 0;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const ssize_t got = read(source_fd, input.data(), input.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowErrno();
    }
    if (got == 0) flush = Z_FINISH;
    size += static_cast<uint64_t>(got);
    if (size > kMaxPlainSize) throw std::runtime_error(std::string(kTooLarge));
    crc = crc32(crc, input.data(), static_cast<uInt>(got));
    stream->next_in = input.data();
    stream->avail_in = static_cast<uInt>(got);
    int result;
    do {
      stream->next_out = output.data();
      stream->avail_out = static_cast<uInt>(output.size());
      result = deflate(stream, flush);
      if (result == Z_STREAM_ERROR) {
        throw std::runtime_error(std::string(kZlibError) + (stream->msg ? stream->msg : "deflate"));
      }
      const std::size_t produced = output.size() - stream->avail_out;
      compressed += produced;
      WriteAll(work.fd(), output.data(), produced);
    } while (stream->avail_out == 0);
  }
  if (compressed > kMaxPlainSize) throw std::runtime_error(std::string(kTooLarge));

  std::string sizes;
  Put32(&sizes, static_cast<uint32_t>(crc));
  Put32(&sizes, static_cast<uint32_t>(compressed));
  Put32(&sizes, static_cast<uint32_t>(size));
  if (pwrite(work.fd(), sizes.data(), sizes.size(), kLocalCrcOffset) !=
      static_cast<ssize_t>(sizes.size())) {
    ThrowErrno();
  }

  const uint64_t central_offset = header.size() + compressed;
  std::string central;
  Put32(&central, kCentralHeaderSignature);
  Put16(&central, kVersion);  // made by
  PutCommon(&central, entry, static_cast<uint32_t>(crc), static_cast<uint32_t>(compressed),
            static_cast<uint32_t>(size));
  Put16(&central, 0);  // comment length
  Put16(&central, 0);  // disk number
  Put16(&central, 0);  // internal attributes
  Put32(&central, 0);  // external attributes
  Put32(&central, 0);  // offset of the local header
  central += entry.name;
  const auto central_size = static_cast<uint32_t>(central.size());
  Put32(&central, kEndOfCentralSignature);
  Put16(&central, 0);  // this disk
  Put16(&central, 0);  // disk of the central directory
  Put16(&central, 1);  // entries on this disk
  Put16(&central, 1);  // entries
  Put32(&central, central_size);
  Put32(&central, static_cast<uint32_t>(central_offset));
  Put16(&central, 0);  // comment length
  if (central_offset + central.size() > kMaxPlainSize) {
    throw std::runtime_error(std::string(kTooLarge));
  }
  WriteAll(work.fd(), central.data(), central.size());

  work.Commit(archive_path);
}

}  // namespace quillet::log
