/*
 * Exercises the swap through the overload that takes an explicit program path, PID and optional
 * rename hook, so no real executable is touched. The SwapDir fixture makes a fresh temporary
 * directory holding a program file with the old build at mode 0750, and removes the whole tree
 * afterwards. Each test runs one update and then compares the directory's full listing, error text
 * or file contents, so it checks both what was left behind and what was cleaned up. Standard
 * output is captured around calls that succeed, because those print a success line.
 */
#include "updater/update.hpp"

#include "test_files.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace talvane::updater {
namespace {

namespace fs = std::filesystem;
using testing::literal_bytes;
using testing::read_file;
using testing::upper;
using testing::write_file;

// The staging name is ".update_new_" + "4242" + ".tmp", so STAGING_NAME must change together with
// PID.
constexpr std::uint64_t PID = 4242;
constexpr const char* STAGING_NAME = ".update_new_4242.tmp";
const std::string OLD_BUILD = "#!/bin/sh\necho old build\n";
// The new build holds an embedded NUL and a byte above 0x7f, so the content comparisons also check
// that writing and reading are binary and do not stop at the NUL.
const std::string NEW_BUILD = literal_bytes("\x7f" "ELF\0new build\xff");

// A directory holding a program file "talvane-quayhook" with the old build, mode 0750.
class SwapDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "swap-test-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, hence the mutable string; a null return
        // makes the assertion end SetUp.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        program_ = dir_ / "talvane-quayhook";
        write_file(program_, OLD_BUILD);
        // Mode 0750 has execute bits that a newly created staging file would not get, so the swap
        // test can tell that the mode was copied.
        fs::permissions(program_, fs::perms(0750));
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps teardown from throwing when an entry cannot be removed.
        fs::remove_all(dir_, ec);
    }

    // Name and content of every entry; directories show as "<dir>".
    std::map<std::string, std::string> listing() const {
        std::map<std::string, std::string> entries;
        // Keying by file name makes the comparison independent of the iterator's unspecified
        // order.
        for (const auto& entry : fs::directory_iterator(dir_))
            entries[entry.path().filename().string()] = entry.is_directory() ? "<dir>" : read_file(entry.path());
        return entries;
    }

    fs::path dir_;
    fs::path program_;
};

TEST_F(SwapDir, MovesNewBuildInAndKeepsTheOldOne) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto result = apply_update(NEW_BUILD, sha256_hex(NEW_BUILD), program_, PID);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(result) << result.error().message;
    // The expected output ends in a newline, so out_line adds exactly one.
    EXPECT_EQ(out, "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " + program_.string() + "\n");
    EXPECT_EQ(err, "");
    // Exactly two entries: the staging file was renamed into place, so no temporary remains.
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"talvane-quayhook", NEW_BUILD},
                                                               {"talvane-quayhook.old", OLD_BUILD}}));
    // The next start executes the new file: it keeps the program file's mode.
    EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0750));
}

TEST_F(SwapDir, ReplacesTheOldFileOfAnEarlierUpdate) {
    // A stale ".old" file from an earlier run is removed before the program is moved aside, so
    // that rename does not fail.
    write_file(dir_ / "talvane-quayhook.old", "earlier build");
    ::testing::internal::CaptureStdout();
    // Upper-casing the digest checks that the comparison ignores ASCII case.
    const auto result = apply_update(NEW_BUILD, upper(sha256_hex(NEW_BUILD)), program_, PID);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"talvane-quayhook", NEW_BUILD},
                                                               {"talvane-quayhook.old", OLD_BUILD}}));
}

TEST_F(SwapDir, ProgramWithExtensionKeepsItBeforeOld) {
    const fs::path program = dir_ / "talvane-quayhook.exe";
    write_file(program, OLD_BUILD);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(apply_update(NEW_BUILD, sha256_hex(NEW_BUILD), program, PID));
    ::testing::internal::GetCapturedStdout();
    // ".old" is appended to the full file name; the extension is not replaced.
    EXPECT_EQ(read_file(dir_ / "talvane-quayhook.exe.old"), OLD_BUILD);
    EXPECT_EQ(read_file(program), NEW_BUILD);
}

TEST_F(SwapDir, ProgramNameThatIsNotUtf8GivesAppOld) {
    // A lone 0xff byte is not valid UTF-8, so the backup falls back to "app.old" in the same
    // directory.
    const fs::path program = dir_ / "talvane-\xff";
    write_file(program, OLD_BUILD);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(apply_update(NEW_BUILD, sha256_hex(NEW_BUILD), program, PID));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(dir_ / "app.old"), OLD_BUILD);
    EXPECT_EQ(read_file(program), NEW_BUILD);
}

TEST_F(SwapDir, DigestIsCheckedAgainUntrimmed) {
    const std::string digest = sha256_hex(NEW_BUILD);
    const auto before = listing();
    // The cases are a digest padded with spaces, one with a newline, the digest of other data, and
    // one missing its first character; each must fail, and the message echoes the text verbatim.
    for (const std::string& expected : {" " + digest + " ", digest + "\n", sha256_hex("other"), digest.substr(1)}) {
        const auto result = apply_update(NEW_BUILD, expected, program_, PID);
        ASSERT_FALSE(result) << expected;
        EXPECT_EQ(result.error().message,
                  "Binary swap aborted: SHA-256 digest mismatch. Expected: " + expected + ", Got: " + digest);
    }
    // The digest is checked before anything is written, so not even a staging file appears.
    EXPECT_EQ(listing(), before);
}

TEST(ApplyUpdate, ProgramPathWithoutDirectoryIsRefused) {
    // A bare file name has no parent path, so the call fails before any write; no fixture
    // directory is needed.
    const auto result = apply_update(NEW_BUILD, sha256_hex(NEW_BUILD), "talvane-quayhook", PID);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Cannot determine parent directory of current executable");
}

TEST_F(SwapDir, StagingThatCannotBeWrittenStopsBeforeTheProgram) {
    // A directory at the staging name makes opening the staging file fail, so the program file is
    // never renamed.
    fs::create_directory(dir_ / STAGING_NAME);
    const auto result = apply_update(NEW_BUILD, sha256_hex(NEW_BUILD), program_, PID);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to write new binary to staging path");
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"talvane-quayhook", OLD_BUILD}, {STAGING_NAME, "<dir>"}}));
}

TEST_F(SwapDir, ProgramThatCannotBeMovedAsideStaysAndStagingRemains) {
    // Something that is not a file at the old path: it is not removed, and the move onto it fails
    // even for root.
    fs::create_directory(dir_ / "talvane-quayhook.old");
    write_file(dir_ / "talvane-quayhook.old" / "keep", "x");
    // The staging file was already written when the rename fails, and nothing removes it on this
    // path.
    const auto result = apply_update(NEW_BUILD, sha256_hex(NEW_BUILD), program_, PID);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to rename currently running executable to .old");
    EXPECT_EQ(read_file(program_), OLD_BUILD);
    EXPECT_EQ(read_file(dir_ / STAGING_NAME), NEW_BUILD);
    EXPECT_EQ(read_file(dir_ / "talvane-quayhook.old" / "keep"), "x");
}

TEST_F(SwapDir, MissingProgramFileCannotBeMovedAside) {
    // With the program gone its mode cannot be read, so the mode copy is skipped, the staging file
    // is still written, and it is what remains.
    fs::remove(program_);
    const auto result = apply_update(NEW_BUILD, sha256_hex(NEW_BUILD), program_, PID);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to rename currently running executable to .old");
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{STAGING_NAME, NEW_BUILD}}));
}

TEST_F(SwapDir, FailedMoveIntoPlaceRollsBack) {
    // The move of the new file into place is the second rename; the system refuses it.
    const RenameFile refuse_swap_in = [&](const fs::path& from, const fs::path& to) -> std::error_code {
        // Only the rename out of staging is refused; the rename that moves the program aside and
        // the rollback rename back go through fs::rename.
        if (from == dir_ / STAGING_NAME) return std::make_error_code(std::errc::permission_denied);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    ::testing::internal::CaptureStdout();
    const auto result = apply_update(NEW_BUILD, sha256_hex(NEW_BUILD), program_, PID, refuse_swap_in);
    const std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to swap new binary into place, rolled back: " +
                                          std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(out, "");
    // After the rollback only the old program remains: ".old" was renamed back and the staging
    // file was removed.
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"talvane-quayhook", OLD_BUILD}}));
}

TEST_F(SwapDir, ConcurrentSwapsDoNotOverlap) {
    // Same process, same staging name: without one swap at a time, one task's rename finds the
    // staging file already moved, or moves another task's half-written file into place.
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 25;
    std::vector<std::string> builds;
    // Each thread has its own build, filled with a distinct letter, so the final files can be
    // matched to a whole build.
    for (int i = 0; i < THREADS; ++i) builds.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
    std::vector<int> failures(THREADS, 0);
    ::testing::internal::CaptureStdout();
    {
        // jthread joins on scope exit, so every thread has finished before capture stops and the
        // listing is read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i)
            threads.emplace_back([&, i] {
                for (int round = 0; round < ROUNDS; ++round)
                    if (!apply_update(builds[i], sha256_hex(builds[i]), program_, PID)) ++failures[i];
            });
    }
    ::testing::internal::GetCapturedStdout();
    // All 100 calls must succeed: the lock serialises them, so no call finds its staging file
    // moved or missing.
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
    const auto entries = listing();
    ASSERT_EQ(entries.size(), 2u);
    const std::set<std::string> known(builds.begin(), builds.end());
    // A whole known build in each file rules out a mix of two threads' writes.
    EXPECT_TRUE(known.count(entries.at("talvane-quayhook")));
    EXPECT_TRUE(known.count(entries.at("talvane-quayhook.old")));
}

}  // namespace
}  // namespace talvane::updater
