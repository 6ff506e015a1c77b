// The payload zip: entry order, encoding and the files a build stages.

#include "engine/packaging/artifact_build_zip.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/packaging/build_file_list.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// Reads a little-endian 16-bit number, the byte order of zip headers: bytes 21 00 give 0x0021.
// Going through `unsigned char` keeps a byte of 0x80 or more from being sign-extended into the
// upper half. The caller makes sure that `at + 1` lies inside the string.
std::uint16_t zip_test_u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// The raw deflate stream zlib makes at `level`, as a zip entry stores it.
std::string raw_deflate(const std::string& data, int level) {
  // The negative window size asks zlib for a bare deflate stream without its own header and
  // checksum, the form a zip entry holds. With plain 15 the result would never be found inside the
  // archive.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // `deflateBound` gives the worst-case size for this stream's settings, so a single `deflate`
  // call with `Z_FINISH` can complete. It has to come after the init call whose settings it uses.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(PayloadZip, EntriesKeepOrderModeTimeAndLevel) {
  std::string text;
  // The text has to be long and repetitive enough for the compression levels to give different
  // streams, since the last checks of this test tell level 6 from level 1 by their bytes.
  for (int i = 0; i < 2000; ++i) text += "row " + std::to_string(i % 37) + " of a compressible text\n";
  // The literal `"\x7f" "ELF..."` is split on purpose: a hex escape takes as many hex digits as
  // follow, so an unsplit `\x7fE` would swallow the E.
  const std::vector<PayloadEntry> entries = {
      {"bin/duckdb", "\x7f" "ELF program bytes", true},
      {"manifest.json", text, false},
  };
  auto zip = write_payload_zip(entries);
  ASSERT_TRUE(zip.has_value()) << zip.error();

  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. The bytes stay with `zip`, which has to outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(zip->data(), zip->size(), 0, &error);
  ASSERT_NE(source, nullptr);
  // Once opening succeeds the archive owns the source, so `zip_close` alone releases both.
  // `ZIP_CHECKCONS` makes libzip refuse an archive whose headers disagree with each other.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
  ASSERT_EQ(zip_get_num_entries(archive, 0), 2);
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int comment_length = -1;
  zip_get_archive_comment(archive, &comment_length, 0);
  EXPECT_EQ(comment_length, 0);
  for (zip_uint64_t i = 0; i < 2; ++i) {
    zip_stat_t stat;
    ASSERT_EQ(zip_stat_index(archive, i, 0, &stat), 0);
    EXPECT_EQ(std::string(stat.name), entries[i].name);
    EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // The Unix mode sits in the upper 16 bits of the attributes. 0100755 is a regular file with
    // execute rights, 0100644 one without.
    EXPECT_EQ(attributes >> 16, entries[i].executable ? 0100755u : 0100644u) << entries[i].name;
    // The content reads back whole, its CRC checked by the reader.
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    ASSERT_NE(file, nullptr);
    std::string back(stat.size, '\0');
    EXPECT_EQ(zip_fread(file, back.data(), back.size()), static_cast<zip_int64_t>(back.size()));
    zip_fclose(file);
    EXPECT_EQ(back, entries[i].bytes);
  }
  zip_close(archive);

  // The first local header: method 8, MS-DOS time 0 and date 0x0021.
  ASSERT_GE(zip->size(), 30u);
  EXPECT_EQ(zip->substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(zip_test_u16(*zip, 8), 8);
  EXPECT_EQ(zip_test_u16(*zip, 10), 0x0000);
  // A DOS date packs the year since 1980, the month and the day as 7, 4 and 5 bits. 0x0021 is year
  // 0, month 1, day 1, so 1 January 1980: a constant, where a real clock time would make two
  // builds of the same input differ.
  EXPECT_EQ(zip_test_u16(*zip, 12), 0x0021);
  // Level 6: the stored stream of the text is zlib's level-6 stream, not level 1's or 9's.
  const std::string level6 = raw_deflate(text, 6);
  EXPECT_NE(zip->find(level6), std::string::npos);
  // Without this the search above would prove little, since equal streams could not show which
  // level was used.
  EXPECT_NE(raw_deflate(text, 1), level6);
}

TEST(PayloadZip, EqualInputsGiveEqualBytes) {
  const std::vector<PayloadEntry> entries = {{"a.txt", "alpha", false}, {"b/c.txt", "beta", false}};
  auto first = write_payload_zip(entries);
  auto second = write_payload_zip(entries);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

// Comparing whole strings would put `a-b/x` before `a/x`, because `-` sorts before `/`. By
// components `a` is a prefix of `a-b` and comes first, so a folder's files stay together.
TEST(PayloadOrder, ComparesComponentByComponent) {
  std::vector<std::string> names = {"manifest.json", "bin/duckdb", "contexts/c.json", "a-b/x", "a/x",
                                    "bin/.duckdb/extensions/v1/p/httpfs.duckdb_extension", "bin/duckdb.exe", "a"};
  std::sort(names.begin(), names.end(), payload_path_less);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a/x", "a-b/x", "bin/.duckdb/extensions/v1/p/httpfs.duckdb_extension",
                                             "bin/duckdb", "bin/duckdb.exe", "contexts/c.json", "manifest.json"}));
}

TEST(ListFilesRecursive, ListsNestedFilesAndNoLinks) {
  // The process id keeps test processes running at the same time apart, and the removal that
  // follows clears what an earlier run with the same id may have left.
  fs::path root = fs::temp_directory_path() / ("sorbel_list_files_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "elsewhere");
  std::ofstream(root / "top.txt") << "1";
  std::ofstream(root / "a" / "b" / "deep.txt") << "2";
  std::ofstream(root / "elsewhere" / "hidden.txt") << "3";
  // One link to a file and one to a folder. Neither `file-link` nor the `hidden.txt` behind
  // `dir-link` may be listed.
  fs::create_symlink(root / "top.txt", root / "a" / "file-link");
  fs::create_directory_symlink(root / "elsewhere", root / "a" / "dir-link");
  std::vector<fs::path> files;
  ASSERT_TRUE(list_files_recursive(root / "a", files).has_value());
  // Both calls share `files`. `deep.txt` is still there after the empty folder is listed, so the
  // function adds to the list and does not clear it.
  ASSERT_TRUE(list_files_recursive(root / "empty", files).has_value());
  EXPECT_EQ(files, (std::vector<fs::path>{root / "a" / "b" / "deep.txt"}));
  auto missing = list_files_recursive(root / "missing", files);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("read_dir " + (root / "missing").string() + ": ")) << missing.error();
  fs::remove_all(root);
}

}  // namespace
}  // namespace sorbel
