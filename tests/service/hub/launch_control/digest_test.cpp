/*
 * Tests the file-digest helpers and the refusal path of start_program. Each case writes bytes into
 * its own file under a TemporaryDirectory and compares digest_file's lowercase hex text with a
 * value worked out separately. Paths that cannot be read must give the empty text. start_program
 * is called on files that are not the allowed program; it must return refusal_text built from that
 * file's digest, or from the empty text, and must leave the log buffer as it was.
 */
#include "service/hub/launch_control/digest.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/hub/launch_control/allowed_digest.hpp"
#include "service/hub/launch_control/start_operation.hpp"
#include "support/test_child/launch_test_support.hpp"

namespace varnu {
namespace {

using testing::TemporaryDirectory;

// Binary mode stops newline translation, so the file holds exactly these bytes, embedded NULs
// included. The stream closes when out leaves scope, so the data is on disk before digest_file
// opens the path.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A content that differs from position to position, so that a misplaced or repeated block changes the digest.
std::string patterned_content(std::size_t size) {
  std::string content(size, '\0');
  // Byte i is (31*i + 7) mod 256, so i=0 gives 7, i=1 gives 38, i=8 gives 255 and i=9 gives
  // 286&0xFF = 30. Because 31 is odd, the bytes only repeat after 256 positions.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return content;
}

struct DigestCase {
  std::string name;
  std::string content;
  // Each digest is 64 lowercase hex characters, the same form digest_file returns.
  std::string digest;  // computed independently of the code under test
};

TEST(DigestFile, MatchesIndependentlyComputedDigests) {
  // The patterned sizes sit on each side of 64, 128, 4096 and 8192 bytes. A mistake at a block or
  // buffer edge therefore changes at least one digest.
  const std::vector<DigestCase> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"1", patterned_content(1), "ca358758f6d27e6cf45272937977a748fd88391db679ceda7dc7bf1f005ee879"},
      {"55", patterned_content(55), "8aa994584139d128848eeebc4e815639ba5ab6e6e39574195a63ac4f14f7c43b"},
      {"56", patterned_content(56), "ad574708f75c044c9b85de64cb568ee7711ff4f36448c6242f053ba8f6cc2b63"},
      {"63", patterned_content(63), "280ed3e8ff1df845b2e7dfe6ac6cee817bef20e783cc65abc41b818b4d2fe076"},
      {"64", patterned_content(64), "c6ab9724ade5b6a7a1edfffb12f3aa9181351355af8fd08c919952ad211339dd"},
      {"65", patterned_content(65), "788367c73c7ddf4c53f65e68cc0d943e6227ab55b0e78ba63ace822b1c6301c0"},
      {"127", patterned_content(127), "192409cd280e14b743642ad1343fbd3e82d9305de72c078117745a679210cc3d"},
      {"1000", patterned_content(1000), "5097e7d587352f5097062ae679f37bda5802d9f875aba14c8cb4d1a188ada179"},
      {"4095", patterned_content(4095), "e22f185103f5d75f22898e979206334d51aa47b9a01b6d835df0ec9000aac2e5"},
      {"4096", patterned_content(4096), "d41d438c379110c7f7b2c561b1f04f26c1b4549110791f8e022f48974280c13e"},
      {"4097", patterned_content(4097), "bb37fb3430fb3bc003f70512ee0189aec84b029b221885c8f16280d1b935483e"},
      {"8191", patterned_content(8191), "dbc925773f0da1f9768560d323b1a5a648aa6cdbd737b9ba37d3c1069ed641b8"},
      {"8192", patterned_content(8192), "3faac63d133ee546e983a131136bc44c9d3c0910d1c6b143d60509ef90a386e7"},
      {"8193", patterned_content(8193), "a4a178ddca9e1b86a9d1fecc56c4a51fb330b546b2d5d5de3c58addf0c2ecda2"},
      {"12345", patterned_content(12345), "25d3a1df0274ab6cf9229ddcdbb4d40df042586bce6ebd0c7c5bef6c67f7bf42"},
      {"100000", patterned_content(100000), "731620161155f68e1209f22bc34a726bf5a583f40acf23ae55684b674fdbebf2"},
  };
  const TemporaryDirectory directory;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, so every case hashes its own file and never one written
    // by an earlier case.
    const auto path = directory / ("file-" + c.name);
    write_file(path, c.content);
    EXPECT_EQ(digest_file(path.string()), c.digest);
  }
}

TEST(DigestFile, UnreadablePathsGiveTheEmptyText) {
  const TemporaryDirectory directory;
  // The two-character std::string constructor keeps the embedded NUL; a plain literal would stop
  // at it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing file", (directory / "does-not-exist").string()},
      {"missing folder", (directory / "no-folder" / "file").string()},
      {"directory", directory.path().string()},
      {"empty path", ""},
      {"NUL in path", (directory / "file").string() + std::string("\0x", 2)},
  };
  // The file is written after the paths are built, so "NUL in path" would name a readable file if
  // the path were cut at the NUL. Expecting the empty text shows the whole string is used.
  write_file(directory / "file", "abc");
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(digest_file(path), "");
  }
}

TEST(DigestFile, FileWithoutReadPermissionGivesTheEmptyText) {
  const TemporaryDirectory directory;
  const auto path = directory / "secret.bin";
  write_file(path, "abc");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  // If the file still opens after all permissions are removed, the current account ignores them.
  // The test is skipped because an unreadable file cannot be set up.
  if (std::ifstream(path).is_open()) GTEST_SKIP() << "permissions do not restrict this user (administrator)";
  EXPECT_EQ(digest_file(path.string()), "");
}

TEST(DigestFile, HashesTheFileAtARelativePathFromTheCurrentDirectory) {
  const TemporaryDirectory directory;
  write_file(directory / "relative.bin", "abc");
  // The working directory is process-wide, so it is saved here and put back before the check. The
  // directory change then cannot leak into later tests, even if the expectation fails.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(directory.path());
  const std::string digest = digest_file("relative.bin");
  std::filesystem::current_path(previous);
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RefusalText, NamesBothDigests) {
  EXPECT_EQ(refusal_text("0123"),
            "The SHA256 hash of the program requesting execution is: 0123. The helper program only allows execution "
            "of applications with the SHA256 hash: " +
                std::string(AllowedDigest) + ".");
}

TEST(AllowedDigestComparison, OnlyTheExactLowerCaseTextMatches) {
  // This is an ASSERT because the substr(0, 63) check below only means "one character short" when
  // the text has exactly 64 characters.
  ASSERT_EQ(AllowedDigest.size(), 64u);
  EXPECT_TRUE(is_allowed_digest(AllowedDigest));
  std::string upper(AllowedDigest);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // If AllowedDigest has no letters, upper-casing leaves it unchanged, and that text must still
  // match. So the negative check runs only when the text really changed.
  if (upper != AllowedDigest) {
    EXPECT_FALSE(is_allowed_digest(upper));
  }
  EXPECT_FALSE(is_allowed_digest(""));
  EXPECT_FALSE(is_allowed_digest(AllowedDigest.substr(0, 63)));
  EXPECT_FALSE(is_allowed_digest(std::string(AllowedDigest) + "0"));
}

TEST(StartProgram, RefusesAnotherFileWithItsDigest) {
  const TemporaryDirectory directory;
  write_file(directory / "other.bin", "abc");
  // The second element is an argument for the child. It must not matter, because the refusal is
  // decided from the file's digest alone.
  EXPECT_EQ(start_program({(directory / "other.bin").string(), "x"}),
            refusal_text("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(StartProgram, RefusesUnreadablePathsWithAnEmptyGap) {
  const TemporaryDirectory directory;
  const std::string empty_gap =
      "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
      "applications with the SHA256 hash: " +
      std::string(AllowedDigest) + ".";
  // These cover a missing file, a directory and the empty path. Each yields an empty digest, so
  // the refusal text has nothing between "is: " and ".".
  for (const std::string& path : {(directory / "missing").string(), directory.path().string(), std::string()}) {
    SCOPED_TRACE("path: " + path);
    EXPECT_EQ(start_program({path, ""}), empty_gap);
  }
}

TEST(StartProgram, RefusalLeavesTheLogBufferAsItWas) {
  const TemporaryDirectory directory;
  append_log_line("before the refusal");
  // The snapshot is taken after a known line is appended, so the buffer is not empty. An added or
  // removed entry during the refusal then shows up in the comparison.
  const auto before = copy_log_entries();
  write_file(directory / "other.bin", "not the allowed program");
  start_program({(directory / "other.bin").string(), ""});
  EXPECT_EQ(copy_log_entries(), before);
}

}  // namespace
}  // namespace varnu
