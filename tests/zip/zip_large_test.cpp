// Archives past the 32-bit limits of the ZIP format: a file over 4 GiB and
// more than 65,535 entries. Heavy, so kept apart from zip_test.
#include <fcntl.h>
#include <unistd.h>

#include "zip/zip.h"
#include "zip_test_util.h"

using namespace ziptest;

namespace {

class LargeArchiveTest : public SystemTempTest {};

std::string ExtensionIds(const std::string& extra) {
  std::string ids;
  for (std::size_t x = 0; x + 4 <= extra.size(); x += 4 + Le(extra, x + 2, 2)) {
    ids += std::to_string(Le(extra, x, 2)) + " ";
  }
  return ids;
}

// A sparse file just over 4 GiB, with data at its start, around the 4 GiB
// mark and at its end, forces ZIP64 sizes; readers must give it back whole.
TEST_F(LargeArchiveTest, FileOverFourGiBUsesZip64Sizes) {
  TempFolder src("sparse");
  const std::uint64_t size = (std::uint64_t{4} << 30) + 1024 * 1024 + 123;
  const std::string big = (src.path() / "big.bin").string();
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string head = LogText(200000, 1), mid = RandomBytes(70000, 2), tail = "the end";
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, mid.data(), mid.size(), (std::uint64_t{4} << 30) - 30000), static_cast<ssize_t>(mid.size()));
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - tail.size()), static_cast<ssize_t>(tail.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  WriteFile(src.path() / "z.txt", "after the big one");

  auto r = zip::FolderWithRandomPassword(src.str());
  ASSERT_TRUE(r.err.ok()) << r.err.error().Text();
  ParsedArchive a = Parse(ReadFile(r.tempFile));
  ASSERT_EQ(a.entries.size(), 2u);
  const ParsedEntry& e = a.entries[0];
  EXPECT_EQ(e.name, "big.bin");
  EXPECT_EQ(e.usize, size);
  EXPECT_EQ(e.d_usize, size);
  EXPECT_EQ(e.d_csize, e.csize);
  EXPECT_EQ(e.needed, 45u);
  EXPECT_EQ(e.made_by, 0x0014u);
  EXPECT_EQ(e.flags, 0x0009u);
  EXPECT_EQ(e.method, 99u);
  EXPECT_EQ(e.crc + e.d_crc + e.l_crc, 0u);
  EXPECT_EQ(ExtensionIds(e.extra), "1 39169 ");
  EXPECT_EQ(ExtensionIds(e.l_extra), "1 39169 ");
  const ParsedEntry& z = a.entries[1];
  EXPECT_EQ(z.needed, 20u);
  EXPECT_EQ(ExtensionIds(z.extra), "39169 ");
  EXPECT_EQ(z.d_sig, 0x08074b50u);
  EXPECT_EQ(z.d_usize, 17u);

  std::string out;
  const std::string pw = " -p" + Quote(r.pass);
  EXPECT_EQ(RunCommand(SevenZip() + " t" + pw + " " + Quote(r.tempFile), &out), 0) << out;
  EXPECT_EQ(RunCommand(SevenZip() + " x -so" + pw + " " + Quote(r.tempFile) + " big.bin | cmp - " + Quote(big), &out),
            0)
      << out;
  EXPECT_EQ(RunCommand("bsdtar --passphrase " + Quote(r.pass) + " -xOf " + Quote(r.tempFile) + " big.bin | cmp - " +
                           Quote(big),
                       &out),
            0)
      << out;
  EXPECT_EQ(RunCommand("bsdtar --passphrase " + Quote(r.pass) + " -xOf " + Quote(r.tempFile) + " z.txt", &out), 0);
  EXPECT_EQ(out, "after the big one");
  fs::remove(r.tempFile);
}

// More entries than the 16-bit count of the end record holds.
TEST_F(LargeArchiveTest, MoreThan65535EntriesUseTheZip64EndRecord) {
  TempFolder src("many");
  constexpr int kDirs = 70, kFiles = 1000;
  for (int d = 0; d < kDirs; ++d) {
    fs::path dir = src.path() / (std::string("d").append(std::to_string(100 + d)));
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) {
      std::ofstream(dir / (std::string("f").append(std::to_string(1000 + f)))) << d << "/" << f;
    }
  }
  // Unencrypted, to keep the key derivations of 70,000 entries out of the
  // test's time; the end records are the same for both forms.
  // Their central directory (over 3.9 MB) is too large to be kept in
  // memory: most of it goes through a scratch file, which leaves nothing.
  auto r = zip::Folder(src.str(), "");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp_->path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{fs::path(*r)});
  ParsedArchive a = Parse(ReadFile(*r));
  EXPECT_TRUE(a.zip64_end);
  ASSERT_EQ(a.entries.size(), static_cast<std::size_t>(kDirs * (kFiles + 1)));
  EXPECT_EQ(a.entries.back().name, "d169/f1999");

  std::string out;
  EXPECT_EQ(RunCommand(SevenZip() + " t " + Quote(*r), &out), 0) << out;
  EXPECT_EQ(RunCommand("bsdtar -tf " + Quote(*r) + " | wc -l", &out), 0);
  EXPECT_EQ(std::stoul(out), static_cast<unsigned long>(kDirs * (kFiles + 1)));
  EXPECT_EQ(RunCommand("bsdtar -xOf " + Quote(*r) + " d169/f1999", &out), 0);
  EXPECT_EQ(out, "69/999");
  fs::remove(*r);
}

}  // namespace
