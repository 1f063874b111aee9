#include "common/module_identity.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "common/unique_fd.h"

namespace quillet {
namespace {

constexpr size_t kModuleFileNameBufferSize = 8192;
constexpr char kRunningExecutable[] = "/proc/self/exe";

// The version record written by quillet_embed_version_info (cmake/VersionInfo.cmake), which
// documents the layout.
constexpr char kVersionSectionName[] = ".quillet_version";
constexpr char kVersionMagic[4] = {'Q', 'V', 'E', 'R'};
constexpr uint16_t kVersionLayout = 1;
constexpr size_t kVersionHeaderSize = 20;
constexpr size_t kTableKeySize = 8;
// A version record is a few hundred bytes; anything far larger is not one of ours.
constexpr uint64_t kMaxVersionSectionSize = 1 << 20;
// Bound on the section header table and the section name table that are read whole.
constexpr uint64_t kMaxElfTableSize = 16 << 20;

// Description tables in the order they are tried: Russian/1251, Russian/1252,
// US English/1251, US English/1252.
struct DescriptionTable {
  const char* key;
  int32_t code_page;
};
constexpr DescriptionTable kDescriptionTables[] = {
    {"041904E3", 1251}, {"041904E4", 1252}, {"040904E3", 1251}, {"040904E4", 1252}};
constexpr char kFileDescriptionName[] = "FileDescription";

constexpr wchar_t kReplacementCharacter = 0xFFFD;
const iconv_t kIconvOpenError = reinterpret_cast<iconv_t>(-1);
constexpr size_t kIconvError = static_cast<size_t>(-1);
// Free characters kept at the end of a conversion buffer (room for a flush and a
// replacement character).
constexpr size_t kIconvSlack = 8;

struct VersionString {
  std::string_view name;
  std::string_view value;
};

struct VersionTable {
  std::string_view key;
  std::vector<VersionString> strings;
};

// A decoded version record; its views point into the section bytes it was decoded from.
struct VersionInfo {
  std::array<uint16_t, 4> parts{};
  std::vector<VersionTable> tables;
};

// Reads exactly `size` bytes at `offset`; false on an error or end of file.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// True when [offset, offset + size) lies inside a file of `file_size` bytes.
bool InFile(uint64_t offset, uint64_t size, uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// The contents of the named section of a 64-bit ELF file in this machine's byte order.
std::optional<std::string> ReadElfSection(const char* path, std::string_view section_name) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below).
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  Elf64_Ehdr header;
  if (!ReadAt(fd.get(), 0, &header, sizeof(header))) return std::nullopt;
  constexpr unsigned char kNativeData =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != kNativeData || header.e_shoff == 0 ||
      header.e_shentsize < sizeof(Elf64_Shdr)) {
    return std::nullopt;
  }

  // Extended numbering: counts that do not fit the header live in section 0.
  uint64_t section_count = header.e_shnum;
  uint64_t names_index = header.e_shstrndx;
  if (section_count == 0 || names_index == SHN_XINDEX) {
    Elf64_Shdr first;
    if (!InFile(header.e_shoff, sizeof(first), file_size) ||
        !ReadAt(fd.get(), header.e_shoff, &first, sizeof(first))) {
      return std::nullopt;
    }
    if (section_count == 0) section_count = first.sh_size;
    if (names_index == SHN_XINDEX) names_index = first.sh_link;
  }
  if (section_count > kMaxElfTableSize / header.e_shentsize || names_index >= section_count ||
      !InFile(header.e_shoff, section_count * header.e_shentsize, file_size)) {
    return std::nullopt;
  }
  // All section headers in one read.
  std::string headers(section_count * header.e_shentsize, '\0');
  if (!ReadAt(fd.get(), header.e_shoff, headers.data(), headers.size())) return std::nullopt;
  auto section_header = [&](uint64_t index) {
    Elf64_Shdr out;
    std::memcpy(&out, headers.data() + index * header.e_shentsize, sizeof(out));
    return out;
  };

  const Elf64_Shdr names = section_header(names_index);
  if (names.sh_type == SHT_NOBITS || names.sh_size > kMaxElfTableSize ||
      !InFile(names.sh_offset, names.sh_size, file_size)) {
    return std::nullopt;
  }
  std::string name_table(names.sh_size, '\0');
  if (!ReadAt(fd.get(), names.sh_offset, name_table.data(), name_table.size())) {
    return std::nullopt;
  }

  for (uint64_t i = 0; i < section_count; ++i) {
    const Elf64_Shdr section = section_header(i);
    if (section.sh_name >= name_table.size()) continue;
    const char* name = name_table.data() + section.sh_name;
    const size_t name_length = strnlen(name, name_table.size() - section.sh_name);
    if (std::string_view(name, name_length) != section_name) continue;
    if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxVersionSectionSize ||
        !InFile(section.sh_offset, section.sh_size, file_size)) {
      return std::nullopt;
    }
    std::string contents(section.sh_size, '\0');
    if (!ReadAt(fd.get(), section.sh_offset, contents.data(), contents.size())) {
      return std::nullopt;
    }
    return contents;
  }
  return std::nullopt;
}

// Bounds-checked little-endian reader over a byte range.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  bool U16(uint16_t* value) {
    if (bytes_.size() - pos_ < 2) return false;
    *value = static_cast<uint16_t>(Byte(pos_) | Byte(pos_ + 1) << 8);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* value) {
    if (bytes_.size() - pos_ < 4) return false;
    *value = Byte(pos_) | Byte(pos_ + 1) << 8 | Byte(pos_ + 2) << 16 |
             static_cast<uint32_t>(Byte(pos_ + 3)) << 24;
    pos_ += 4;
    return true;
  }
  bool Bytes(size_t count, std::string_view* value) {
    if (bytes_.size() - pos_ < count) return false;
    *value = bytes_.substr(pos_, count);
    pos_ += count;
    return true;
  }
  bool Counted(std::string_view* value) {
    uint16_t length;
    return U16(&length) && Bytes(length, value);
  }
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  uint32_t Byte(size_t at) const { return static_cast<unsigned char>(bytes_[at]); }

  std::string_view bytes_;
  size_t pos_ = 0;  // Invariant: pos_ <= bytes_.size().
};

// Decodes a version record; nullopt unless the whole record is well-formed.
std::optional<VersionInfo> DecodeVersionInfo(std::string_view section) {
  ByteReader header(section);
  std::string_view magic;
  uint16_t layout, table_count;
  uint32_t total_size;
  if (!header.Bytes(sizeof(kVersionMagic), &magic) ||
      magic != std::string_view(kVersionMagic, sizeof(kVersionMagic)) || !header.U16(&layout) ||
      layout != kVersionLayout || !header.U16(&table_count) || !header.U32(&total_size) ||
      total_size < kVersionHeaderSize || total_size > section.size()) {
    return std::nullopt;
  }
  VersionInfo info;
  for (uint16_t& part : info.parts) {
    if (!header.U16(&part)) return std::nullopt;
  }

  ByteReader body(section.substr(kVersionHeaderSize, total_size - kVersionHeaderSize));
  for (uint16_t t = 0; t < table_count; ++t) {
    VersionTable table;
    uint16_t string_count;
    if (!body.Bytes(kTableKeySize, &table.key) || !body.U16(&string_count)) return std::nullopt;
    for (uint16_t s = 0; s < string_count; ++s) {
      VersionString entry;
      if (!body.Counted(&entry.name) || !body.Counted(&entry.value)) return std::nullopt;
      table.strings.push_back(entry);
    }
    info.tables.push_back(std::move(table));
  }
  if (!body.AtEnd()) return std::nullopt;
  return info;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Reads and decodes the version record of `file_name` (the running executable when empty).
// `storage` keeps the section bytes that the result points into.
std::optional<VersionInfo> ReadVersionInfo(std::string_view file_name, std::string* storage) {
  const std::string path(file_name.empty() ? std::string_view(kRunningExecutable) : file_name);
  std::optional<std::string> section = ReadElfSection(path.c_str(), kVersionSectionName);
  if (!section) return std::nullopt;
  *storage = std::move(*section);
  return DecodeVersionInfo(*storage);
}

// iconv's name for a Windows code page.
std::string IconvName(int32_t code_page) {
  switch (code_page) {
    case 0:  // the system's ANSI code page: Western European here
      return "CP1252";
    case 10000:
      return "MACINTOSH";
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 65001:
      return "UTF-8";
    default:
      if (code_page >= 28591 && code_page <= 28599) {
        return "ISO-8859-" + std::to_string(code_page - 28590);
      }
      return "CP" + std::to_string(code_page);
  }
}

void AppendUtf8(char32_t c, std::string* out) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string ModuleFileName() {
  std::array<char, kModuleFileNameBufferSize> buffer;
  const ssize_t length = ::readlink(kRunningExecutable, buffer.data(), buffer.size());
  if (length <= 0) return {};
  return std::string(buffer.data(), static_cast<size_t>(length));
}

std::wstring AnsiToWide(int32_t code_page, std::string_view text) {
  if (text.empty()) return {};
  iconv_t converter = ::iconv_open("WCHAR_T", IconvName(code_page).c_str());
  if (converter == kIconvOpenError) return {};
  struct Closer {
    iconv_t converter;
    ~Closer() { ::iconv_close(converter); }
  } closer{converter};

  // Usually one character per byte or fewer; the buffer grows when a code page gives more.
  std::wstring wide(text.size() + kIconvSlack, L'\0');
  size_t used = 0;  // characters written to `wide`
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  // Converts into the free part of `wide`; a null `input` flushes what the converter holds.
  auto convert = [&](char** input, size_t* input_left) {
    if (wide.size() - used < kIconvSlack) wide.resize(wide.size() * 2);
    char* out = reinterpret_cast<char*>(wide.data() + used);
    size_t out_left = (wide.size() - used) * sizeof(wchar_t);
    const size_t result = ::iconv(converter, input, input_left, &out, &out_left);
    const int error = errno;
    used = wide.size() - out_left / sizeof(wchar_t);
    return result == kIconvError ? error : 0;
  };
  for (;;) {
    const bool flush = in_left == 0;
    const int error = flush ? convert(nullptr, nullptr) : convert(&in, &in_left);
    if (error == 0) {
      if (flush) break;
    } else if (error == E2BIG) {
      wide.resize(wide.size() * 2);
    } else if ((error == EILSEQ || error == EINVAL) && !flush) {
      // A byte the code page does not define, or a sequence cut off at the end: what the
      // converter holds, one replacement character, then on after the byte.
      if (convert(nullptr, nullptr) != 0) return {};
      if (used == wide.size()) wide.resize(wide.size() * 2);
      wide[used++] = kReplacementCharacter;
      ++in;
      --in_left;
    } else {
      return {};
    }
  }
  wide.resize(used);
  return wide;
}

std::string AnsiToUtf8(int32_t code_page, std::string_view text) {
  std::string utf8;
  for (wchar_t c : AnsiToWide(code_page, text)) AppendUtf8(static_cast<char32_t>(c), &utf8);
  return utf8;
}

int32_t FileVersionPart(int32_t component) {
  if (component < 1 || component > 4) return 0;
  std::string storage;
  std::optional<VersionInfo> info = ReadVersionInfo({}, &storage);
  return info ? info->parts[component - 1] : 0;
}

std::string FileVersionText(std::string_view file_name) {
  std::string storage;
  std::optional<VersionInfo> info = ReadVersionInfo(file_name, &storage);
  if (!info) return kUnknownVersion;
  const auto& p = info->parts;
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
         std::to_string(p[3]);
}

std::string FileDescription(std::string_view default_text, std::string_view file_name) {
  std::string storage;
  std::optional<VersionInfo> info = ReadVersionInfo(file_name, &storage);
  if (!info) return std::string(default_text);
  for (const DescriptionTable& wanted : kDescriptionTables) {
    for (const VersionTable& table : info->tables) {
      if (!EqualsIgnoringAsciiCase(table.key, wanted.key)) continue;
      for (const VersionString& entry : table.strings) {
        if (EqualsIgnoringAsciiCase(entry.name, kFileDescriptionName)) {
          return AnsiToUtf8(wanted.code_page, entry.value);
        }
      }
    }
  }
  return std::string(default_text);
}

}  // namespace quillet
