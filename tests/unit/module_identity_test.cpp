/*
 * Checks the module identity functions against the running test executable and against small
 * 64-bit little-endian ELF files built in memory, each carrying a version record in a named
 * section. VersionRecord and MakeElf compose the bytes, Elf::Patch and PatchSection corrupt chosen
 * header fields afterwards, and the fixture's Write puts each variant on disk for FileVersionText
 * and FileDescription to read. The tests expect a sound file to yield the four version parts and a
 * description chosen by table and converted to UTF-8. They expect every damaged, truncated or
 * non-ELF input to give kUnknownVersion and the caller's default, and they check AnsiToUtf8 and
 * AnsiToWide separately.
 */
#include "common/module_identity.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

constexpr char kDefault[] = "fallback description";
constexpr char kSection[] = ".quillet_version";

// --- A version record as quillet_embed_version_info writes it (cmake/VersionInfo.cmake). ---

struct Table {
  std::string key;
  std::vector<std::pair<std::string, std::string>> strings;
};

// Writes the low byte first, so every field of the record is little-endian whatever the host.
void PutU16(std::string* out, unsigned value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
}

void PutU32(std::string* out, uint32_t value) {
  PutU16(out, value & 0xFFFF);
  PutU16(out, value >> 16);
}

// Produces the 4-byte magic, a u16 layout of 1 at offset 4, a u16 table count at 6, a u32 total
// size at 8 and the four u16 version parts at 12 to 19. After that comes each table: its key bytes
// with no length prefix, a u16 string count, then length-prefixed name and value pairs. The damage
// tests patch these offsets directly.
std::string VersionRecord(std::array<uint16_t, 4> parts, const std::vector<Table>& tables) {
  std::string body;
  for (const Table& table : tables) {
    body += table.key;
    PutU16(&body, static_cast<unsigned>(table.strings.size()));
    for (const auto& [name, value] : table.strings) {
      PutU16(&body, static_cast<unsigned>(name.size()));
      body += name;
      PutU16(&body, static_cast<unsigned>(value.size()));
      body += value;
    }
  }
  std::string record = "QVER";
  PutU16(&record, 1);
  PutU16(&record, static_cast<unsigned>(tables.size()));
  // The total counts the 20-byte header plus all tables; for StandardRecord the body is 8 + 2 +
  // (2+15+2+14) + (2+11+2+8) = 66 bytes, so the total is 86.
  PutU32(&record, static_cast<uint32_t>(20 + body.size()));
  for (uint16_t part : parts) PutU16(&record, part);
  return record + body;
}

std::string StandardRecord() {
  return VersionRecord(
      {7, 55, 4, 0},
      {{"040904E4", {{"FileDescription", "Quillet bridge"}, {"FileVersion", "7.55.4.0"}}}});
}

// --- A minimal 64-bit ELF file: null section, .shstrtab, then the given sections. ---

struct Section {
  std::string name;
  std::string data;
};

struct Elf {
  std::string bytes;
  size_t section_headers = 0;  // file offset of the section header table

  size_t HeaderOffset(size_t index) const { return section_headers + index * sizeof(Elf64_Shdr); }
  template <typename T>
  void Patch(size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
  }
  // Writes 4 bytes for the 32-bit Elf64_Shdr fields and 8 otherwise; the caller must pass the
  // width that matches the field.
  void PatchSection(size_t index, size_t field_offset, uint64_t value, size_t width) {
    const size_t at = HeaderOffset(index) + field_offset;
    if (width == 4) {
      Patch(at, static_cast<uint32_t>(value));
    } else {
      Patch(at, value);
    }
  }
};

Elf MakeElf(const std::vector<Section>& sections) {
  // Offset 0 of the name table is the empty name of the null section, so .shstrtab sits at offset
  // 1, matching sh_name = 1 below.
  std::string names(1, '\0');
  std::vector<size_t> name_offsets;
  names += ".shstrtab";
  names.push_back('\0');
  for (const Section& section : sections) {
    name_offsets.push_back(names.size());
    names += section.name;
    names.push_back('\0');
  }

  Elf elf;
  // Reserves room for the ELF header, which is filled in last once the header table offset is
  // known.
  elf.bytes.assign(sizeof(Elf64_Ehdr), '\0');
  // Header slots: 0 is the all-zero null section, 1 the name table, then one per given section in
  // order.
  std::vector<Elf64_Shdr> headers(2 + sections.size());
  std::memset(headers.data(), 0, headers.size() * sizeof(Elf64_Shdr));
  headers[1].sh_name = 1;
  headers[1].sh_type = SHT_STRTAB;
  headers[1].sh_offset = elf.bytes.size();
  headers[1].sh_size = names.size();
  elf.bytes += names;
  for (size_t i = 0; i < sections.size(); ++i) {
    Elf64_Shdr& header = headers[2 + i];
    header.sh_name = static_cast<uint32_t>(name_offsets[i]);
    header.sh_type = SHT_PROGBITS;
    header.sh_flags = SHF_ALLOC;
    header.sh_offset = elf.bytes.size();
    header.sh_size = sections[i].data.size();
    elf.bytes += sections[i].data;
  }
  // Pads to a multiple of 8 so the section header table starts aligned; for MakeVersionElf the
  // 64-byte header, 34 bytes of names, 3 of .data and 86 of record end at 187, putting the table
  // at 192.
  elf.bytes.resize((elf.bytes.size() + 7) / 8 * 8, '\0');
  elf.section_headers = elf.bytes.size();
  elf.bytes.append(reinterpret_cast<const char*>(headers.data()),
                   headers.size() * sizeof(Elf64_Shdr));

  Elf64_Ehdr header;
  std::memset(&header, 0, sizeof(header));
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_shoff = elf.section_headers;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = static_cast<uint16_t>(headers.size());
  // The extended-numbering rows later move e_shnum and this index into header 0.
  header.e_shstrndx = 1;
  std::memcpy(elf.bytes.data(), &header, sizeof(header));
  return elf;
}

Elf MakeVersionElf(const std::string& record) {
  return MakeElf({{".data", "xyz"}, {kSection, record}});
}

constexpr size_t kVersionSectionIndex = 3;  // null, .shstrtab, .data, .quillet_version

class ModuleIdentityTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // A fresh file each time: rewriting a truncated one makes some file systems flush it.
    std::error_code ignored;
    fs::remove(path, ignored);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checks the stream after close, so a failed write or flush shows as a test failure naming
    // this path.
    EXPECT_TRUE(out) << path;
    return path.string();
  }

  ::quillet::testing::TempDir temp_{"quillet_identity"};
  // Declared after temp_, so temp_ is constructed before this reference is bound.
  const fs::path& dir_ = temp_.path();
};

// --- The running executable (this test carries version info from the build). ---

TEST(RunningExecutableTest, ReadsTheBuildsVersionInfo) {
  // The macro expands to the build's version numbers, indexed below from component 1.
  const int32_t parts[] = {QUILLET_TEST_VERSION_PARTS};
  EXPECT_EQ(FileVersionText(), QUILLET_TEST_VERSION);
  EXPECT_EQ(FileVersionText(ModuleFileName()), QUILLET_TEST_VERSION);
  for (int32_t component = 1; component <= 4; ++component) {
    SCOPED_TRACE(component);
    EXPECT_EQ(FileVersionPart(component), parts[component - 1]);
  }
  // Components outside 1 to 4, including a large positive value, are expected to read as 0 rather
  // than index past the parts.
  for (int32_t component : {0, 5, -1, 1 << 30}) {
    SCOPED_TRACE(component);
    EXPECT_EQ(FileVersionPart(component), 0);
  }
  EXPECT_EQ(FileDescription(kDefault), QUILLET_TEST_DESCRIPTION);
}

TEST(RunningExecutableTest, ModuleFileNameIsThisExecutable) {
  const std::string name = ModuleFileName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.front(), '/');
  EXPECT_EQ(fs::path(name).filename(), "module_identity_test");
  struct stat by_name, running;
  // Compares inode and device rather than strings, so the name matches the running file even when
  // spelled differently from the target of /proc/self/exe.
  ASSERT_EQ(::stat(name.c_str(), &by_name), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &running), 0);
  EXPECT_EQ(by_name.st_ino, running.st_ino);
  EXPECT_EQ(by_name.st_dev, running.st_dev);
}

// --- Named files. ---

TEST_F(ModuleIdentityTest, ReadsVersionAndDescriptionOfAFile) {
  const std::string file = Write("app", MakeVersionElf(StandardRecord()).bytes);
  EXPECT_EQ(FileVersionText(file), "7.55.4.0");
  EXPECT_EQ(FileDescription(kDefault, file), "Quillet bridge");

  const std::string big =
      Write("big", MakeVersionElf(VersionRecord({65535, 0, 10, 65534}, {})).bytes);
  EXPECT_EQ(FileVersionText(big), "65535.0.10.65534");
  EXPECT_EQ(FileDescription(kDefault, big), kDefault);
}

TEST_F(ModuleIdentityTest, FilesWithoutVersionInfoGiveFallbacks) {
  // The record sits under .data and under a name that only extends the expected section name, so
  // only an exact section-name match may be accepted.
  Elf other_sections =
      MakeElf({{".data", StandardRecord()}, {".quillet_versions", StandardRecord()}});
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it must not wait
  const std::string cases[] = {
      "/bin/true",  // a real executable without the section
      Write("other_sections", other_sections.bytes),
      Write("empty", ""),
      Write("text", "just some text, not an executable\n"),
      (dir_ / "missing").string(),
      dir_.string(),  // a folder
      fifo,
  };
  for (const std::string& file : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(FileVersionText(file), kUnknownVersion);
    EXPECT_EQ(FileDescription(kDefault, file), kDefault);
  }
}

// --- Which table gives the description, and its code page. ---

TEST_F(ModuleIdentityTest, DescriptionComesFromTheFirstKnownTable) {
  struct Row {
    const char* name;
    std::vector<Table> tables;
    std::string expected;
  };
  // The rows expect a fixed preference over keys rather than listed order, a table whose key is
  // not preferred to be ignored entirely, and description bytes converted to UTF-8 by the chosen
  // table's code page, so the same byte gives different output in the last two rows.
  const Row rows[] = {
      {"German/Unicode table only", {{"040704B0", {{"FileDescription", "Deutsch"}}}}, kDefault},
      {"Russian/1251 wins over US/1252 listed first",
       {{"040904E4", {{"FileDescription", "english"}}},
        {"041904E3", {{"FileDescription", "russian"}}}},
       "russian"},
      {"Russian/1252 before US/1251",
       {{"040904E3", {{"FileDescription", "us 1251"}}},
        {"041904E4", {{"FileDescription", "ru 1252"}}}},
       "ru 1252"},
      {"US/1251 before US/1252",
       {{"040904E4", {{"FileDescription", "us 1252"}}},
        {"040904E3", {{"FileDescription", "us 1251"}}}},
       "us 1251"},
      {"a preferred table without the string is passed over",
       {{"041904E3", {{"CompanyName", "none"}}},
        {"040904E4", {{"CompanyName", "x"}, {"FileDescription", "found"}}}},
       "found"},
      {"no table has the string", {{"040904E4", {{"ProductName", "Quillet"}}}}, kDefault},
      {"no tables at all", {}, kDefault},
      {"e acute in a 1252 table", {{"040904E4", {{"FileDescription", "Caf\xE9"}}}}, "Caf\xC3\xA9"},
      {"the same byte in a 1251 table", {{"041904E3", {{"FileDescription", "\xE9"}}}}, "\xD0\xB9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file =
        Write("app", MakeVersionElf(VersionRecord({1, 2, 3, 4}, row.tables)).bytes);
    EXPECT_EQ(FileDescription(kDefault, file), row.expected);
    // The version parts come from the record header whatever the tables hold, including none.
    EXPECT_EQ(FileVersionText(file), "1.2.3.4");
  }
}

// --- Damaged files never crash or over-read; they give the fallbacks. ---

TEST_F(ModuleIdentityTest, EveryTruncationGivesFallbacks) {
  const std::string record = StandardRecord();
  const std::string whole = MakeVersionElf(record).bytes;
  // Every proper prefix of the file, from empty up to one byte short, must fail; for the 448-byte
  // MakeVersionElf image that is 448 files, and ASSERT stops at the first failing length.
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE("file cut at " + std::to_string(length));
    const std::string file = Write("cut", whole.substr(0, length));
    ASSERT_EQ(FileVersionText(file), kUnknownVersion);
    ASSERT_EQ(FileDescription(kDefault, file), kDefault);
  }
  for (size_t length = 0; length < record.size(); ++length) {
    SCOPED_TRACE("record cut at " + std::to_string(length));
    // Here the ELF stays sound and only the section shrinks, so the record is cut inside its
    // header or its tables.
    const std::string file = Write("cut", MakeVersionElf(record.substr(0, length)).bytes);
    ASSERT_EQ(FileVersionText(file), kUnknownVersion);
    ASSERT_EQ(FileDescription(kDefault, file), kDefault);
  }
}

TEST_F(ModuleIdentityTest, DamagedRecordsAndHeadersGiveFallbacks) {
  const std::string record = StandardRecord();
  struct Row {
    const char* name;
    std::function<void(std::string& record)> damage_record;
    std::function<void(Elf& elf)> damage_elf;
  };
  auto set_u16 = [](std::string& r, size_t at, uint16_t v) { std::memcpy(&r[at], &v, 2); };
  auto set_u32 = [](std::string& r, size_t at, uint32_t v) { std::memcpy(&r[at], &v, 4); };
  // Record size, 86 for StandardRecord; two rows set the stored total one above and one below it.
  const size_t total = record.size();
  // Near the top of the 64-bit range, so adding a small offset or size to it wraps past zero.
  const uint64_t huge = ~uint64_t{0} - 15;
  // Record offsets follow VersionRecord: 4 is the layout, 6 the table count and 8 the total size;
  // 28 and 30 are the first table's string count and first name length, just past its 8-character
  // key at 20.
  const Row rows[] = {
      {"bad magic", [](std::string& r) { r[0] = 'X'; }, nullptr},
      {"unknown layout", [&](std::string& r) { set_u16(r, 4, 2); }, nullptr},
      {"one table more than present", [&](std::string& r) { set_u16(r, 6, 2); }, nullptr},
      {"one table fewer than present", [&](std::string& r) { set_u16(r, 6, 0); }, nullptr},
      {"total size beyond the section",
       [&](std::string& r) { set_u32(r, 8, static_cast<uint32_t>(total + 1)); }, nullptr},
      {"total size shorter than the tables",
       [&](std::string& r) { set_u32(r, 8, static_cast<uint32_t>(total - 1)); }, nullptr},
      {"total size below the header", [&](std::string& r) { set_u32(r, 8, 4); }, nullptr},
      {"total size at its maximum", [&](std::string& r) { set_u32(r, 8, 0xFFFFFFFF); }, nullptr},
      {"string count runs past the end", [&](std::string& r) { set_u16(r, 28, 0xFFFF); }, nullptr},
      {"name length runs past the end", [&](std::string& r) { set_u16(r, 30, 0xFFFF); }, nullptr},
      {"not ELF", nullptr, [](Elf& e) { e.bytes[1] = 'X'; }},
      {"32-bit class", nullptr, [](Elf& e) { e.bytes[EI_CLASS] = ELFCLASS32; }},
      {"big-endian data", nullptr, [](Elf& e) { e.bytes[EI_DATA] = ELFDATA2MSB; }},
      {"no section header table", nullptr,
       [](Elf& e) { e.Patch(offsetof(Elf64_Ehdr, e_shoff), uint64_t{0}); }},
      {"section header table beyond the file", nullptr,
       [](Elf& e) { e.Patch(offsetof(Elf64_Ehdr, e_shoff), uint64_t{1} << 40); }},
      {"section header table offset wraps", nullptr,
       [&](Elf& e) { e.Patch(offsetof(Elf64_Ehdr, e_shoff), huge); }},
      {"section header entries too small", nullptr,
       [](Elf& e) { e.Patch(offsetof(Elf64_Ehdr, e_shentsize), uint16_t{32}); }},
      {"more section headers than the file holds", nullptr,
       [](Elf& e) { e.Patch(offsetof(Elf64_Ehdr, e_shnum), uint16_t{0xFEFF}); }},
      {"name table index out of range", nullptr,
       [](Elf& e) { e.Patch(offsetof(Elf64_Ehdr, e_shstrndx), uint16_t{4}); }},
      {"name table beyond the file", nullptr,
       [](Elf& e) { e.PatchSection(1, offsetof(Elf64_Shdr, sh_offset), huge, 8); }},
      {"name table holds no bytes", nullptr,
       [](Elf& e) { e.PatchSection(1, offsetof(Elf64_Shdr, sh_type), SHT_NOBITS, 4); }},
      {"section name offset outside the name table", nullptr,
       [](Elf& e) {
         e.PatchSection(kVersionSectionIndex, offsetof(Elf64_Shdr, sh_name), 0xFFFFFF, 4);
       }},
      {"section data offset wraps", nullptr,
       [&](Elf& e) {
         e.PatchSection(kVersionSectionIndex, offsetof(Elf64_Shdr, sh_offset), huge, 8);
       }},
      {"section size beyond the file", nullptr,
       [](Elf& e) {
         e.PatchSection(kVersionSectionIndex, offsetof(Elf64_Shdr, sh_size), 1 << 20, 8);
       }},
      {"section holds no bytes", nullptr,
       [](Elf& e) {
         e.PatchSection(kVersionSectionIndex, offsetof(Elf64_Shdr, sh_type), SHT_NOBITS, 4);
       }},
      {"extended section count beyond the file", nullptr,
       [&](Elf& e) {
         // With e_shnum 0 the count comes from header 0's sh_size under ELF extended numbering,
         // and here that count is huge.
         e.Patch(offsetof(Elf64_Ehdr, e_shnum), uint16_t{0});
         e.PatchSection(0, offsetof(Elf64_Shdr, sh_size), huge, 8);
       }},
  };
  // Each row damages either the record before it goes into a section or the finished ELF; the
  // unused callback is null and skipped.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string damaged = record;
    if (row.damage_record) row.damage_record(damaged);
    Elf elf = MakeVersionElf(damaged);
    if (row.damage_elf) row.damage_elf(elf);
    const std::string file = Write("damaged", elf.bytes);
    EXPECT_EQ(FileVersionText(file), kUnknownVersion);
    EXPECT_EQ(FileDescription(kDefault, file), kDefault);
  }
}

TEST_F(ModuleIdentityTest, SoundVariationsAreRead) {
  struct Row {
    const char* name;
    std::function<Elf()> make;
  };
  // Padding leaves the record's total below the section size and must still be read, unlike a
  // total shorter than the tables themselves.
  const Row rows[] = {
      {"padding after the record", [] { return MakeVersionElf(StandardRecord() + "\0\0\0\0"); }},
      {"extended section numbering",
       [] {
         // Extended numbering: e_shnum 0 sends the count to header 0's sh_size, here 4, and
         // SHN_XINDEX sends the name table index to its sh_link, here 1.
         Elf elf = MakeVersionElf(StandardRecord());
         elf.Patch(offsetof(Elf64_Ehdr, e_shnum), uint16_t{0});
         elf.Patch(offsetof(Elf64_Ehdr, e_shstrndx), uint16_t{SHN_XINDEX});
         elf.PatchSection(0, offsetof(Elf64_Shdr, sh_size), 4, 8);
         elf.PatchSection(0, offsetof(Elf64_Shdr, sh_link), 1, 4);
         return elf;
       }},
      {"first of two sections of the name",
       [] {
         // Two sections share the version name; the test expects the first to be used and the
         // garbage in the second to be ignored.
         return MakeElf({{kSection, StandardRecord()}, {kSection, "garbage"}});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = Write("variant", row.make().bytes);
    EXPECT_EQ(FileVersionText(file), "7.55.4.0");
    EXPECT_EQ(FileDescription(kDefault, file), "Quillet bridge");
  }
}

// --- Code page conversion. ---

TEST(AnsiConversionTest, ConvertsFromWindowsCodePages) {
  struct Row {
    int32_t code_page;
    std::string ansi;
    std::string utf8;
  };
  // Rows cover ASCII passthrough, both code pages, 65001 passing UTF-8 through unchanged, an
  // embedded NUL kept by length, empty input, and an unknown code page yielding an empty string.
  const Row rows[] = {
      {1252, "plain ASCII", "plain ASCII"},
      {1252, "Caf\xE9 \x80", "Caf\xC3\xA9 \xE2\x82\xAC"},  // e acute, euro sign
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {65001, "\xD0\xB9", "\xD0\xB9"},
      {1252, std::string("a\0b", 3), std::string("a\0b", 3)},
      {1252, "", ""},
      {424242, "text", ""},  // no such code page
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.code_page) + " " + row.ansi);
    EXPECT_EQ(AnsiToUtf8(row.code_page, row.ansi), row.utf8);
  }
  // The same byte maps to different code points depending on the code page.
  EXPECT_EQ(AnsiToWide(1251, "\xE9"), L"\u0439");
  EXPECT_EQ(AnsiToWide(1252, "\xE9"), L"\u00E9");
}

TEST(AnsiConversionTest, UndecodableBytesBecomeReplacementCharacters) {
  // 0x98 is undefined in 1251; a lone 0xFF and a cut-off sequence are not UTF-8.
  EXPECT_EQ(AnsiToWide(1251, "a\x98z"), L"a\uFFFDz");
  EXPECT_EQ(AnsiToWide(65001, "\xFFok\xD0"), L"\uFFFDok\uFFFD");
  // A long run checks that each invalid byte yields one replacement character however long the
  // input is.
  const std::string long_invalid(10000, '\xFF');
  EXPECT_EQ(AnsiToWide(65001, long_invalid), std::wstring(10000, L'\uFFFD'));
}

}  // namespace
}  // namespace quillet
