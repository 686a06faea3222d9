#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <set>

#include "zip/crypto.h"
#include "zip/password.h"
#include "zip/zip.h"
#include "zip_test_util.h"

using namespace ziptest;

namespace {

// Each test gets its own system temporary folder, so that leftovers show.
class ArchiveTest : public SystemTempTest {
 protected:
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(tmp_->path())) v.push_back(e.path().filename().string());
    return v;
  }
  // Packs folder with pass and returns the archive's bytes; the archive is
  // left for the caller at *path.
  std::string Pack(const std::string& folder, const std::string& pass, std::string* path = nullptr) {
    auto r = zip::Folder(folder, pass);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    if (!r.ok()) return {};
    if (path != nullptr) *path = *r;
    return ReadFile(*r);
  }
};

std::vector<std::string> Names(const ParsedArchive& a) {
  std::vector<std::string> v;
  for (auto& e : a.entries) v.push_back(e.name);
  return v;
}

TEST(Password, CompositionAndCoverage) {
  std::set<std::string> seen;
  std::set<char> chars;
  std::vector<int> digit_at(32, 0);
  for (int i = 0; i < 1000; ++i) {
    auto p = zip::RandomPassword();
    ASSERT_TRUE(p.ok()) << p.error().Text();
    ASSERT_EQ(p->size(), 32u) << *p;
    int digits = 0, letters = 0;
    for (std::size_t k = 0; k < p->size(); ++k) {
      char c = (*p)[k];
      if (c >= '0' && c <= '9') {
        ++digits;
        ++digit_at[k];
      } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        ++letters;
      }
      chars.insert(c);
    }
    EXPECT_EQ(digits, 10) << *p;
    EXPECT_EQ(letters, 22) << *p;
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // Every letter and digit occurs, and digits stand at every position.
  EXPECT_EQ(chars.size(), 62u);
  for (int k = 0; k < 32; ++k) {
    EXPECT_GT(digit_at[k], 150) << "position " << k;
    EXPECT_LT(digit_at[k], 480) << "position " << k;
  }
}

TEST(Password, DrawsByRejectionAndInsertsAtDrawnPositions) {
  // All-zero bytes: every letter 'a', every digit '0', each inserted at the
  // front, so the digits end up before the letters.
  auto zeros = [](void* b, std::size_t n) {
    std::memset(b, 0, n);
    return velk::Status();
  };
  auto p = zip::GeneratePassword(zeros);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "0000000000" + std::string(22, 'a'));

  // 208 is the first byte past the largest multiple of 52: it must be
  // thrown away, not folded onto 'a'. The next byte, 207, gives 'Z'.
  bool first = true;
  auto scripted = [&](void* b, std::size_t n) {
    auto* u = static_cast<unsigned char*>(b);
    std::memset(u, 0, n);
    if (first) {
      u[0] = 208;
      u[1] = 207;
      first = false;
    }
    return velk::Status();
  };
  p = zip::GeneratePassword(scripted);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "0000000000" + std::string(21, 'a') + "Z");

  auto broken = [](void*, std::size_t) { return velk::Status(velk::Error("no entropy")); };
  p = zip::GeneratePassword(broken);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "no entropy");
}

TEST(Crypto, Pbkdf2MatchesOpenSsl) {
  struct Case {
    std::string password;
    unsigned iterations;
    std::size_t out_len;
  };
  const Case cases[] = {
      {"", 1000, 66},
      {"p", 1, 20},
      {"password", 2, 21},
      {"Ab3dEf9hIj0kLm2nOp4qRs6tUv8wXy1z", 1000, 66},
      {std::string(64, 'k'), 1000, 66},  // key exactly one block
      {std::string(65, 'k'), 1000, 66},  // key hashed first
      {std::string(200, 'x'), 3, 66},
      {"three blocks", 1000, 50},
      {"five blocks", 17, 100},
  };
  const std::string salt = RandomBytes(16, 7);
  for (const Case& c : cases) {
    std::vector<unsigned char> want(c.out_len), got(c.out_len);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(c.password.data(), static_cast<int>(c.password.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()), 16,
                                     static_cast<int>(c.iterations), static_cast<int>(c.out_len), want.data()),
              1);
    // Both the SHA-extension path (where the processor has it) and the
    // portable one.
    for (bool ni : {true, false}) {
      std::fill(got.begin(), got.end(), 0);
      zip::Pbkdf2Sha1(c.password, reinterpret_cast<const std::uint8_t*>(salt.data()), 16, c.iterations, got.data(),
                      c.out_len, ni);
      EXPECT_EQ(got, want) << "password length " << c.password.size() << ", iterations " << c.iterations
                           << ", SHA extensions " << ni;
    }
  }
}

// Several salts under one password, their output blocks side by side: on
// every engine, across the sixteen lanes of the widest one and past them.
TEST(Crypto, Pbkdf2OfManySaltsMatchesOpenSslOnEveryEngine) {
  const std::string password = "Ab3dEf9hIj0kLm2nOp4qRs6tUv8wXy1z";
  std::vector<std::string> salts;
  for (unsigned i = 0; i < 5; ++i) salts.push_back(RandomBytes(16, 100 + i));
  for (zip::Sha1Engine engine :
       {zip::Sha1Engine::kAuto, zip::Sha1Engine::kX16, zip::Sha1Engine::kShaNi, zip::Sha1Engine::kPortable}) {
    for (std::size_t count : {1, 2, 4, 5}) {
      for (unsigned iterations : {2u, 1000u}) {
        std::vector<std::vector<std::uint8_t>> got(count, std::vector<std::uint8_t>(66));
        std::vector<const std::uint8_t*> in;
        std::vector<std::uint8_t*> out;
        for (std::size_t i = 0; i < count; ++i) {
          in.push_back(reinterpret_cast<const std::uint8_t*>(salts[i].data()));
          out.push_back(got[i].data());
        }
        zip::Pbkdf2Sha1Many(password, in.data(), 16, count, iterations, out.data(), 66, engine);
        for (std::size_t i = 0; i < count; ++i) {
          std::vector<std::uint8_t> want(66);
          ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), in[i], 16,
                                           static_cast<int>(iterations), 66, want.data()),
                    1);
          EXPECT_EQ(got[i], want) << "engine " << static_cast<int>(engine) << ", " << count << " salts, salt " << i
                                  << ", iterations " << iterations;
        }
      }
    }
  }
  // The batch of entry keys agrees with one entry at a time.
  std::array<std::uint8_t, zip::kSaltSize> s1{}, s2{};
  std::memcpy(s1.data(), salts[0].data(), 16);
  std::memcpy(s2.data(), salts[1].data(), 16);
  const std::array<std::uint8_t, zip::kSaltSize>* both[] = {&s1, &s2};
  zip::EntryKeys k1, k2;
  zip::EntryKeys* keys[] = {&k1, &k2};
  zip::DeriveKeysBatch(password, both, keys, 2);
  for (auto [salt, k] : {std::pair{&s1, &k1}, std::pair{&s2, &k2}}) {
    const zip::EntryKeys one = zip::DeriveKeys(password, *salt);
    EXPECT_EQ(k->aes, one.aes);
    EXPECT_EQ(k->mac, one.mac);
    EXPECT_EQ(k->verifier, one.verifier);
  }
}

TEST(Crypto, CounterModeIsLittleEndianFromOneAndMacCoversCiphertext) {
  zip::EntryKeys keys;
  for (int i = 0; i < 32; ++i) {
    keys.aes[i] = static_cast<std::uint8_t>(i);
    keys.mac[i] = static_cast<std::uint8_t>(100 + i);
  }
  const std::string plain = RandomBytes(300 * 16 + 5, 3);  // more than one batch of counters, ragged end

  // Reference: counter blocks 1, 2, ... as 16-byte little-endian numbers,
  // encrypted with AES-256 one at a time.
  std::string want = plain;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, keys.aes.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (std::size_t i = 0; i < want.size(); i += 16) {
    unsigned char ctr[16] = {}, ks[16];
    std::uint64_t v = i / 16 + 1;
    for (int b = 0; b < 8; ++b) ctr[b] = static_cast<unsigned char>(v >> (8 * b));
    int outl = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, ks, &outl, ctr, 16), 1);
    for (std::size_t k = 0; k < 16 && i + k < want.size(); ++k) want[i + k] ^= static_cast<char>(ks[k]);
  }
  EVP_CIPHER_CTX_free(ctx);
  unsigned char digest[20];
  unsigned int dlen = 0;
  HMAC(EVP_sha1(), keys.mac.data(), 32, reinterpret_cast<const unsigned char*>(want.data()), want.size(), digest,
       &dlen);

  // Whole, and split at awkward places: the result must not depend on how
  // the stream is cut.
  for (std::size_t step : {want.size(), std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{4099}}) {
    zip::EntryCipher c(keys);
    std::string got = plain;
    for (std::size_t at = 0; at < got.size(); at += step) {
      c.Encrypt(reinterpret_cast<std::uint8_t*>(got.data()) + at, std::min(step, got.size() - at));
    }
    EXPECT_EQ(got, want) << "step " << step;
    auto mac = c.Mac();
    EXPECT_EQ(0, std::memcmp(mac.data(), digest, 10)) << "step " << step;
  }
}

TEST_F(ArchiveTest, EntriesInWalkOrderWithTheDocumentedHeaderFields) {
  TempFolder src("order");
  WriteFile(src.path() / "a.txt", "alpha");
  WriteFile(src.path() / "sub" / "x.txt", "x");
  WriteFile(src.path() / "sub.txt", "beside sub");
  WriteFile(src.path() / "B", "upper case sorts first");
  WriteFile(src.path() / "\xc3\xa9t\xc3\xa9.txt", "utf-8 sorts after ASCII");
  fs::create_directories(src.path() / "sub" / "empty");
  WriteFile(src.path() / "zero", "");

  const std::string bytes = Pack(src.str(), "Secret123");
  ParsedArchive a = Parse(bytes);
  EXPECT_EQ(Names(a), (std::vector<std::string>{"B", "a.txt", "sub/", "sub/empty/", "sub/x.txt", "sub.txt", "zero",
                                                "\xc3\xa9t\xc3\xa9.txt"}));
  EXPECT_EQ(a.comment_len, 0u);
  EXPECT_FALSE(a.zip64_end);
  std::set<std::string> salts;
  for (const ParsedEntry& e : a.entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.made_by, 0x0014u);
    EXPECT_EQ(e.needed, 20u);
    EXPECT_EQ(e.l_needed, 20u);
    EXPECT_EQ(e.flags, 0x0009u);
    EXPECT_EQ(e.l_flags, 0x0009u);
    EXPECT_EQ(e.method, 99u);
    EXPECT_EQ(e.l_method, 99u);
    EXPECT_EQ(e.time + e.date + e.l_time + e.l_date, 0u);
    EXPECT_EQ(e.crc + e.l_crc + e.d_crc, 0u);
    EXPECT_EQ(e.l_csize + e.l_usize, 0u);
    EXPECT_EQ(e.external_attr + e.internal_attr + e.comment_len, 0u);
    EXPECT_EQ(e.extra, AesExtraRecord());
    EXPECT_EQ(e.l_extra, AesExtraRecord());
    EXPECT_EQ(e.l_name, e.name);
    EXPECT_EQ(e.d_sig, 0x08074b50u);
    EXPECT_EQ(e.d_csize, e.csize);
    EXPECT_EQ(e.d_usize, e.usize);
    // Salt, verifier, at least the end of a Deflate stream, MAC.
    EXPECT_GE(e.csize, 16u + 2 + 2 + 10);
    salts.insert(e.data.substr(0, 16));
    if (e.name.back() == '/' || e.name == "zero") {
      EXPECT_EQ(e.usize, 0u);
    }
  }
  EXPECT_EQ(a.entries[1].usize, 5u);
  EXPECT_EQ(salts.size(), a.entries.size()) << "every entry draws its own salt";
}

TEST_F(ArchiveTest, ReadersGiveBackEveryFileAndEmptyDirectory) {
  TempFolder src("tree");
  Tree want;
  auto put = [&](const std::string& rel, const std::string& data) {
    WriteFile(src.path() / rel, data);
    want[rel] = data;
  };
  put("readme.txt", "hello\n");
  put("with space/file name.txt", "spaces in both");
  put("\xc3\xb1"
      "and\xc3\xba/\xc3\xbc"
      "ber.txt",
      "non-ASCII names");
  put("empty.txt", "");
  put("nested/deeper/log.txt", LogText(3 * 1024 * 1024 + 17, 1));  // several read chunks
  put("nested/random.bin", RandomBytes(2 * 1024 * 1024 + 3, 2));   // incompressible
  put("nested/small.bin", RandomBytes(100, 3));
  // Exactly one and two blocks of the parallel compressor, and one byte more.
  put("blocks/one.log", LogText(1024 * 1024, 7));
  put("blocks/two.log", LogText(2 * 1024 * 1024, 8));
  put("blocks/two-and-a-byte.bin", RandomBytes(2 * 1024 * 1024 + 1, 9));
  want["blocks"] = kDirMark;
  fs::create_directories(src.path() / "hollow" / "inner");
  want["with space"] = want
      ["\xc3\xb1"
       "and\xc3\xba"] = want["nested"] = want["nested/deeper"] = kDirMark;
  want["hollow"] = want["hollow/inner"] = kDirMark;
  // A link to a file is archived with the file's content; a link to a
  // directory becomes an empty directory and is not followed.
  fs::create_symlink("readme.txt", src.path() / "link-to-file");
  want["link-to-file"] = "hello\n";
  fs::create_directory_symlink("nested", src.path() / "link-to-dir");
  want["link-to-dir"] = kDirMark;

  auto r = zip::FolderWithRandomPassword(src.str());
  ASSERT_TRUE(r.err.ok()) << r.err.error().Text();
  EXPECT_EQ(r.pass.size(), 32u);
  EXPECT_TRUE(fs::path(r.tempFile).is_absolute());
  EXPECT_EQ(fs::path(r.tempFile).parent_path(), tmp_->path());
  EXPECT_EQ(fs::path(r.tempFile).extension(), ".zip");
  ExpectReadersGiveBack(r.tempFile, r.pass, want);

  // A wrong password is refused.
  std::string out;
  EXPECT_NE(RunCommand(SevenZip() + " t -pwrongpassword " + Quote(r.tempFile), &out), 0) << out;
}

TEST_F(ArchiveTest, EmptyFolderGivesOnlyTheEndRecord) {
  TempFolder src("empty");
  std::string path;
  const std::string bytes = Pack(src.str(), "Secret123", &path);
  ASSERT_EQ(bytes.size(), 22u);
  EXPECT_EQ(Le(bytes, 0, 4), 0x06054b50u);
  std::string out;
  EXPECT_EQ(RunCommand("bsdtar -tf " + Quote(path), &out), 0) << out;
  EXPECT_EQ(out, "");
  ExpectReadersGiveBack(path, "Secret123", {});
}

TEST_F(ArchiveTest, OnlyAnEmptySubfolder) {
  TempFolder src("onlydir");
  fs::create_directories(src.path() / "a");
  std::string path;
  ParsedArchive a = Parse(Pack(src.str(), "Secret123", &path));
  ASSERT_EQ(Names(a), std::vector<std::string>{"a/"});
  // Salt, verifier, the encrypted 2-byte end of an empty Deflate stream, MAC.
  EXPECT_EQ(a.entries[0].csize, 16u + 2 + 2 + 10);
  EXPECT_EQ(a.entries[0].usize, 0u);
  EXPECT_EQ(a.entries[0].method, 99u);
  ExpectReadersGiveBack(path, "Secret123", {{"a", kDirMark}});
}

TEST_F(ArchiveTest, FolderPathNamingAFileGivesNoEntries) {
  TempFolder src("file");
  WriteFile(src.path() / "f.txt", "not a folder");
  const std::string bytes = Pack((src.path() / "f.txt").string(), "Secret123");
  EXPECT_EQ(bytes.size(), 22u);
}

TEST_F(ArchiveTest, FolderPathThroughASymbolicLinkIsFollowed) {
  TempFolder src("linkroot");
  WriteFile(src.path() / "real" / "f.txt", "content");
  fs::create_directory_symlink("real", src.path() / "alias");
  ParsedArchive a = Parse(Pack((src.path() / "alias").string(), "Secret123"));
  EXPECT_EQ(Names(a), std::vector<std::string>{"f.txt"});
}

TEST_F(ArchiveTest, TwoArchivesOfOneFolderDifferInPasswordAndCiphertext) {
  TempFolder src("twice");
  WriteFile(src.path() / "same.txt", LogText(10000, 4));
  auto r1 = zip::FolderWithRandomPassword(src.str());
  auto r2 = zip::FolderWithRandomPassword(src.str());
  ASSERT_TRUE(r1.err.ok() && r2.err.ok());
  EXPECT_NE(r1.tempFile, r2.tempFile);
  EXPECT_NE(r1.pass, r2.pass);
  ParsedArchive a1 = Parse(ReadFile(r1.tempFile)), a2 = Parse(ReadFile(r2.tempFile));
  ASSERT_EQ(a1.entries.size(), 1u);
  ASSERT_EQ(a2.entries.size(), 1u);
  EXPECT_EQ(a1.entries[0].usize, a2.entries[0].usize);
  EXPECT_NE(a1.entries[0].data.substr(0, 16), a2.entries[0].data.substr(0, 16)) << "salts";
  EXPECT_NE(a1.entries[0].data.substr(18), a2.entries[0].data.substr(18)) << "ciphertexts";
  ExpectReadersGiveBack(r1.tempFile, r1.pass, {{"same.txt", LogText(10000, 4)}});
  ExpectReadersGiveBack(r2.tempFile, r2.pass, {{"same.txt", LogText(10000, 4)}});
}

TEST_F(ArchiveTest, EmptyPasswordWritesPlainDeflateWithCrc) {
  TempFolder src("plain");
  Tree want{{"d", kDirMark}, {"d/t.txt", LogText(70000, 5)}, {"r.bin", RandomBytes(5000, 6)}, {"z", ""}};
  for (auto& [rel, data] : want) {
    if (data == kDirMark) continue;
    WriteFile(src.path() / rel, data);
  }
  std::string path;
  ParsedArchive a = Parse(Pack(src.str(), "", &path));
  ASSERT_EQ(Names(a), (std::vector<std::string>{"d/", "d/t.txt", "r.bin", "z"}));
  for (const ParsedEntry& e : a.entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.made_by, 0x0014u);
    EXPECT_EQ(e.needed, 20u);
    EXPECT_EQ(e.flags, 0x0808u);
    EXPECT_EQ(e.l_flags, 0x0808u);
    EXPECT_EQ(e.method, 8u);
    EXPECT_EQ(e.l_method, 8u);
    EXPECT_EQ(e.extra, "");
    EXPECT_EQ(e.l_extra, "");
    EXPECT_EQ(e.l_crc, 0u);
    EXPECT_EQ(e.d_crc, e.crc);
  }
  const std::string t = want["d/t.txt"];
  EXPECT_EQ(a.entries[1].crc, crc32(0, reinterpret_cast<const Bytef*>(t.data()), static_cast<uInt>(t.size())));
  EXPECT_EQ(a.entries[1].usize, t.size());
  ExpectReadersGiveBack(path, "", want);
}

// Raw Deflate of data by plain zlib at level 5: the size every entry is held
// to.
std::string Zlib5(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::string Inflate(const std::string& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
  inflateEnd(&z);
  return out;
}

// The content of a Deflate stream made only of stored blocks, each starting
// at a byte boundary, the last one final; nullopt if it is anything else.
std::optional<std::string> StoredOnly(const std::string& s) {
  std::string out;
  for (std::size_t at = 0; at + 5 <= s.size();) {
    const auto head = static_cast<unsigned char>(s[at]);
    const std::uint64_t len = Le(s, at + 1, 2), nlen = Le(s, at + 3, 2);
    if ((head & ~1u) != 0 || (len ^ nlen) != 0xFFFF || at + 5 + len > s.size()) return std::nullopt;
    out += s.substr(at + 5, len);
    at += 5 + len;
    if ((head & 1) != 0) return at == s.size() ? std::optional<std::string>(out) : std::nullopt;
  }
  return std::nullopt;
}

// Stretches of random bytes (standing for photos and archives) between
// stretches of text, of lengths that cross the compressor's 64 KiB spans and
// 1 MiB blocks anywhere.
std::string MixedContent(unsigned seed) {
  std::mt19937 r(seed);
  std::string s;
  const std::size_t lengths[] = {300000, 40000, 5000, 700000, 2100000, 3000, 90000, 1300, 150000};
  bool random = true;
  for (std::size_t len : lengths) {
    s += random ? RandomBytes(len, r()) : LogText(len, r());
    random = !random;
  }
  return s;
}

// Random bytes that repeat within Deflate's window: evenly spread, yet very
// compressible.
std::string RepeatedRandom(std::size_t n, std::size_t period, unsigned seed) {
  const std::string unit = RandomBytes(period, seed);
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// What each fixture file must become in the archive.
enum class Expect { kStoredOnly, kSmallerThanZlib, kAtMostZlib, kFarCompressible };

struct SizeCase {
  std::string name;
  std::string data;
  Expect expect;
};

std::vector<SizeCase> SizeCases() {
  return {
      {"random-20000.bin", RandomBytes(20000, 11), Expect::kStoredOnly},
      {"random-one-block.bin", RandomBytes(1024 * 1024, 12), Expect::kStoredOnly},
      {"random-2MiB-and-3.bin", RandomBytes(2 * 1024 * 1024 + 3, 13), Expect::kSmallerThanZlib},
      {"random-repeating-3000.bin", RepeatedRandom(1536 * 1024, 3000, 14), Expect::kAtMostZlib},
      {"random-repeating-20000.bin", RepeatedRandom(600 * 1024, 20000, 15), Expect::kAtMostZlib},
      {"mixed.bin", MixedContent(16), Expect::kAtMostZlib},
      {"text.log", LogText(1536 * 1024 + 5, 17), Expect::kAtMostZlib},
      {"tiny-random.bin", RandomBytes(700, 18), Expect::kAtMostZlib},
      // A thousand and several hundred to one: here the few bytes of every
      // block boundary would add up to more than 0.1 %.
      {"zeros.bin", std::string(8 * 1024 * 1024, '\0'), Expect::kFarCompressible},
      {"random-repeating-2000.bin", RepeatedRandom(8 * 1024 * 1024, 2000, 19), Expect::kFarCompressible},
  };
}

// Random and mixed files: stored blocks where Deflate gains nothing, the
// Deflate stream still whole and valid, and never larger than zlib level 5
// (by more than a sync flush per block); random files come out smaller.
TEST_F(ArchiveTest, IncompressibleStretchesGoIntoStoredBlocksNeverLargerThanZlib) {
  TempFolder src("stored");
  const std::vector<SizeCase> cases = SizeCases();
  for (const SizeCase& c : cases) WriteFile(src.path() / c.name, c.data);

  // Unencrypted, the entry data is the Deflate stream itself.
  std::string path;
  ParsedArchive a = Parse(Pack(src.str(), "", &path));
  ASSERT_EQ(a.entries.size(), cases.size());
  std::map<std::string, const ParsedEntry*> by_name;
  for (const ParsedEntry& e : a.entries) by_name[e.name] = &e;
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(by_name.count(c.name), 1u);
    const std::string& stream = by_name[c.name]->data;
    EXPECT_EQ(Inflate(stream), c.data);
    const std::size_t zlib = Zlib5(c.data).size();
    // One sync flush (at most 5 bytes and a partial byte) per 1 MiB block.
    const std::size_t flushes = 6 * (c.data.size() / (1024 * 1024) + 1);
    EXPECT_LE(stream.size(), zlib + zlib / 1000 + flushes) << "zlib level 5 gives " << zlib;
    switch (c.expect) {
      case Expect::kStoredOnly:
        EXPECT_EQ(StoredOnly(stream), c.data) << "not stored blocks only";
        [[fallthrough]];
      case Expect::kSmallerThanZlib:
        EXPECT_LT(stream.size(), zlib);
        break;
      case Expect::kAtMostZlib:
        break;
      case Expect::kFarCompressible:
        // One block boundary at most (after the first block), not one per
        // block.
        EXPECT_LE(stream.size(), zlib + zlib / 1000 + 24) << "zlib level 5 gives " << zlib;
        break;
    }
  }
  const std::size_t mixed = by_name["mixed.bin"]->data.size();
  EXPECT_LT(mixed, MixedContent(16).size()) << "the text in it is compressed";

  // Encrypted, as a backup run packs it: both readers give everything back,
  // and the archive stays within 0.1 % of what zlib level 5 would need.
  auto r = zip::FolderWithRandomPassword(src.str());
  ASSERT_TRUE(r.err.ok()) << r.err.error().Text();
  Tree want;
  std::size_t zlib_total = 0;
  for (const SizeCase& c : cases) {
    want[c.name] = c.data;
    zlib_total += Zlib5(c.data).size();
  }
  ExpectReadersGiveBack(r.tempFile, r.pass, want);
  std::size_t deflated = 0;
  for (const ParsedEntry& e : Parse(ReadFile(r.tempFile)).entries) {
    ASSERT_EQ(e.method, 99u);
    ASSERT_EQ(e.extra, AesExtraRecord());
    deflated += e.csize - (16 + 2 + 10);  // salt, verifier, MAC
  }
  EXPECT_LE(deflated, zlib_total + zlib_total / 1000);
}

std::string Sha256Of(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr), 1);
  char hex[3];
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", d[i]);
    s += hex;
  }
  return s;
}

// The checksum taken while writing is that of the file as it is on disk:
// from the bare end record to entries of many blocks, encrypted or not.
TEST_F(ArchiveTest, ChecksumIsTheSha256OfTheFileAsStored) {
  TempFolder empty("sum-empty");
  TempFolder full("sum-full");
  WriteFile(full.path() / "a.txt", "alpha");
  WriteFile(full.path() / "sub" / "big.log", LogText(2 * 1024 * 1024 + 9, 21));
  WriteFile(full.path() / "sub" / "photo.jpg", RandomBytes(3 * 1024 * 1024 + 1, 22));
  WriteFile(full.path() / "z", "");
  fs::create_directories(full.path() / "hollow");

  for (const TempFolder* src : {&empty, &full}) {
    for (const std::string pass : {"", "Secret123"}) {
      SCOPED_TRACE(src->str() + " pass '" + pass + "'");
      auto r = zip::FolderWithSha256(src->str(), pass);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->sha256, Sha256Of(ReadFile(r->tempFile)));
      fs::remove(r->tempFile);
    }
  }
  auto r = zip::FolderWithRandomPassword(full.str());
  ASSERT_TRUE(r.err.ok()) << r.err.error().Text();
  ASSERT_EQ(r.sha256.size(), 64u);
  EXPECT_EQ(r.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << r.sha256;
  EXPECT_EQ(r.sha256, Sha256Of(ReadFile(r.tempFile)));

  auto failed = zip::FolderWithRandomPassword(full.str() + "/missing");
  ASSERT_FALSE(failed.err.ok());
  EXPECT_EQ(failed.sha256, "");
}

TEST_F(ArchiveTest, FailuresGiveTheWrappedTextsAndLeaveNoFile) {
  TempFolder src("fail");
  WriteFile(src.path() / "ok.txt", "fine");
  const std::string root = src.str();

  struct Case {
    std::string name;
    std::function<std::string()> setup;  // makes the fault, returns the folder to pack
    std::function<std::string()> want;   // the exact error text
  };
  const std::string missing = root + "/does-not-exist";
  const std::vector<Case> cases = {
      {"missing folder", [&] { return missing; },
       [&] { return "Failed to walk in folder: stat " + missing + ": No such file or directory"; }},
      {"dangling link",
       [&] {
         fs::create_symlink("nowhere", src.path() / "dangling");
         return root;
       },
       [&] {
         const std::string p = root + "/dangling";
         return "Failed to open file " + p + ": open " + p + ": No such file or directory";
       }},
      {"fifo",
       [&] {
         fs::remove(src.path() / "dangling");
         EXPECT_EQ(::mkfifo((src.path() / "pipe").c_str(), 0600), 0);
         return root;
       },
       [&] {
         const std::string p = root + "/pipe";
         return "Failed to open file " + p + ": open " + p + ": not a regular file or directory";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.setup();
    auto r = zip::Folder(folder, "Secret123");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want());
    EXPECT_EQ(TempFiles(), std::vector<std::string>{}) << "partial archive left behind";

    auto w = zip::FolderWithRandomPassword(folder);
    ASSERT_FALSE(w.err.ok());
    EXPECT_EQ(w.err.error().Text(), c.want()) << "passed on unchanged";
    EXPECT_EQ(w.tempFile, "");
    EXPECT_EQ(w.pass.size(), 32u);
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  }
}

TEST_F(ArchiveTest, UnreadableEntriesFailTheWalkOrTheOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempFolder src("perm");
  WriteFile(src.path() / "locked.txt", "secret");
  ::chmod((src.path() / "locked.txt").c_str(), 0);
  auto r = zip::Folder(src.str(), "Secret123");
  ASSERT_FALSE(r.ok());
  const std::string f = src.str() + "/locked.txt";
  EXPECT_EQ(r.error().Text(), "Failed to open file " + f + ": open " + f + ": Permission denied");
  fs::remove(f);

  fs::create_directories(src.path() / "closed");
  ::chmod((src.path() / "closed").c_str(), 0);
  r = zip::Folder(src.str(), "Secret123");
  ::chmod((src.path() / "closed").c_str(), 0700);
  ASSERT_FALSE(r.ok());
  const std::string d = src.str() + "/closed";
  EXPECT_EQ(r.error().Text(), "Failed to walk in folder: open " + d + ": Permission denied");
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

TEST_F(ArchiveTest, TempFolderThatCannotTakeTheArchive) {
  const std::string gone = tmp_->str() + "/gone";
  ::setenv("TMPDIR", gone.c_str(), 1);
  TempFolder src("notemp");
  auto r = zip::Folder(src.str(), "Secret123");
  ASSERT_FALSE(r.ok());
  const std::string& t = r.error().Text();
  EXPECT_EQ(t.rfind("Failed to create temp file: open " + gone + "/", 0), 0u) << t;
  EXPECT_NE(t.find(".zip: No such file or directory"), std::string::npos) << t;
}

// The archive file may not grow past a limit, as on a full disk: a write
// that fails while copying or while finishing is an error, and the partial
// archive is removed.
TEST_F(ArchiveTest, WriteFailuresAreErrorsAndRemoveThePartialArchive) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto limit = [&](rlim_t bytes) {
    struct rlimit l = old;
    l.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
  };

  TempFolder big("bigsrc");
  WriteFile(big.path() / "big.bin", RandomBytes(6 * 1024 * 1024, 8));
  limit(1024 * 1024);
  auto r = zip::Folder(big.str(), "Secret123");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(r.ok());
  const std::string copy = "Failed to copy file " + big.str() + "/big.bin: write ";
  EXPECT_EQ(r.error().Text().rfind(copy, 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("File too large"), std::string::npos) << r.error().Text();
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});

  // A small archive is written out only when it is finished.
  TempFolder small("smallsrc");
  WriteFile(small.path() / "s.txt", "small");
  limit(100);
  r = zip::Folder(small.str(), "Secret123");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("Failed to finish archive: ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("File too large"), std::string::npos) << r.error().Text();
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  std::signal(SIGXFSZ, SIG_DFL);
}

}  // namespace
