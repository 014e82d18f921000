// The platform layer on the system it was built for (here, and under Wine
// for the Windows build): files read as bytes under names that are not
// ASCII, what is not a regular file refused at once, the record's appends
// whole however many writers there are, a new file put in place only where
// nothing is, and the installation's folder.
#include "platform/DurableAppend.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/NewFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <cstdlib>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kNullDevice[] = "NUL";
#else
constexpr char kNullDevice[] = "/dev/null";
#endif

// A name with a Latin accent, Greek and a character beyond 16 bits, all of
// which the ANSI code page of a Windows machine loses.
const std::string kUnicodeName = "Fi\xC3\xA9rmware-\xCE\xA9-\xF0\x9F\x94\xA7.dfu";
// Bytes that text mode would change: CR LF, a lone LF, ^Z and NUL.
const std::string kTextModeBait = std::string(
    "a\r\nb\nc\x1a"
    "d\0e",
    10);

class Platform : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    m_folder = fs::path(testing::TempDir()) / (std::string("mirel-platform-") + test->name());
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  // The UTF-8 path of `name` in the test's folder.
  std::string Path(const std::string& name) const { return (m_folder / fs::u8path(name)).u8string(); }

  fs::path m_folder;
};

// All of a file through ReadableFile, or the errno value that refused it.
int ReadWhole(const std::string& path, std::string* bytes) {
  platform::ReadableFile file;
  int error = file.Open(path);
  if (error != 0) return error;
  std::string read(static_cast<size_t>(file.Size()) + 1, '\0');
  size_t done = 0;
  for (;;) {
    const int64_t n = file.Read(&read[done], read.size() - done, &error);
    if (n < 0) return error;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  read.resize(done);
  *bytes = read;
  return 0;
}

int AppendOnce(const std::string& path, const std::string& bytes) {
  platform::DurableAppend file;
  int error = file.Open(path);
  size_t written = 0;
  if (error == 0) error = file.Append(bytes, &written);
  return error;
}

TEST_F(Platform, AFileWithANameBeyondAsciiIsWrittenListedAndReadBackAsBytes) {
  const std::string path = Path(kUnicodeName);
  ASSERT_EQ(AppendOnce(path, kTextModeBait), 0);
  std::string read;
  ASSERT_EQ(ReadWhole(path, &read), 0);
  EXPECT_EQ(read, kTextModeBait);
  {
    platform::ReadableFile file;
    ASSERT_EQ(file.Open(path), 0);
    EXPECT_EQ(file.Size(), int64_t(kTextModeBait.size()));
  }
  // The name on disk is the one asked for, as the system lists it.
  std::vector<std::string> names;
  ASSERT_EQ(platform::ListFolder(m_folder.u8string(), &names), 0);
  EXPECT_NE(std::find(names.begin(), names.end(), kUnicodeName), names.end());
  EXPECT_TRUE(fs::is_regular_file(m_folder / fs::u8path(kUnicodeName)));
}

TEST_F(Platform, OnlyARegularFileIsReadOrAppendedTo) {
  fs::create_directory(m_folder / "folder");
  constexpr int kNotTried = 0;
  struct Case {
    std::string path;
    int read;    // what reading it says
    int append;  // what appending to it says
  };
  std::vector<Case> refused = {
      {Path("missing.dfu"), ENOENT, kNotTried},  // an append would make it
      {Path("no-such-folder/record.jsonl"), ENOENT, ENOENT},
      {Path("folder"), EISDIR, EISDIR},
      {kNullDevice, EINVAL, platform::DurableAppend::kNotRegularFile},
  };
#ifndef _WIN32
  // Nobody writes to it: an open that waited for a writer would hang here.
  // (Appending to one waits for a reader, as it always has.)
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  refused.push_back({Path("fifo"), EINVAL, kNotTried});
#endif
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    std::string bytes;
    EXPECT_EQ(ReadWhole(c.path, &bytes), c.read);
    if (c.append != kNotTried) {
      EXPECT_EQ(AppendOnce(c.path, "x\n"), c.append);
    }
  }
  std::vector<std::string> names;
  EXPECT_EQ(platform::ListFolder(Path("no-such-folder"), &names), ENOENT);
}

// Writers that each append whole lines to one record, at once: every line
// comes out whole and none is lost, which a line sent in more than one write
// would not keep.
TEST_F(Platform, AppendsFromManyWritersStayWholeLines) {
  const std::string path = Path("record.jsonl");
  constexpr int kWriters = 4;
  constexpr int kLines = 50;
  constexpr size_t kLineLength = 64 * 1024;  // longer than a pipe's or a page's worth
  std::vector<std::thread> writers;
  std::vector<int> failures(kWriters, 0);
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      platform::DurableAppend file;
      if (file.Open(path) != 0) {
        failures[w] = -1;
        return;
      }
      const std::string line = std::string(kLineLength, char('a' + w)) + "\n";
      for (int i = 0; i < kLines; ++i) {
        size_t written = 0;
        if (file.Append(line, &written) != 0 || written != line.size()) ++failures[w];
      }
    });
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));

  std::string text;
  ASSERT_EQ(ReadWhole(path, &text), 0);
  ASSERT_EQ(text.size(), size_t(kWriters) * kLines * (kLineLength + 1));
  std::vector<int> linesOf(kWriters, 0);
  for (size_t at = 0; at < text.size(); at += kLineLength + 1) {
    const std::string line = text.substr(at, kLineLength + 1);
    const int w = line[0] - 'a';
    ASSERT_TRUE(w >= 0 && w < kWriters) << "at byte " << at;
    ASSERT_EQ(line, std::string(kLineLength, line[0]) + "\n") << "a line cut into at byte " << at;
    ++linesOf[w];
  }
  EXPECT_EQ(linesOf, std::vector<int>(kWriters, kLines));
}

// Whatever holds the name (a file, an empty file, a folder) stays as it
// was; where nothing does, the new file takes the name with its bytes. The
// made file is gone either way.
TEST_F(Platform, ANewFileTakesItsNameOnlyWhereNothingIs) {
  struct Case {
    const char* what;
    const char* before;  // null: nothing there; "/": a folder
    int expected;
  };
  const Case cases[] = {{"nothing there", nullptr, 0},
                        {"a file", "someone's data", EEXIST},
                        {"an empty file", "", EEXIST},
                        {"a folder", "/", EEXIST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path(kUnicodeName + "-" + c.what + ".db");
    if (c.before && std::string(c.before) == "/")
      fs::create_directory(fs::u8path(path));
    else if (c.before)
      std::ofstream(fs::u8path(path), std::ios::binary) << c.before;
    std::string made;
    ASSERT_EQ(platform::MakeFileBeside(path, &made), 0);
    ASSERT_NE(made, path);
    EXPECT_EQ(made.compare(0, path.size(), path), 0) << made << " is beside " << path;
    std::string other;
    ASSERT_EQ(platform::MakeFileBeside(path, &other), 0);
    EXPECT_NE(other, made);
    platform::RemoveFile(other);
    std::ofstream(fs::u8path(made), std::ios::binary) << kTextModeBait;

    EXPECT_EQ(platform::PutInPlace(made, path), c.expected);
    EXPECT_FALSE(fs::exists(fs::u8path(made)));
    std::string bytes;
    if (c.before && std::string(c.before) == "/") {
      EXPECT_TRUE(fs::is_directory(fs::u8path(path)));
    } else {
      ASSERT_EQ(ReadWhole(path, &bytes), 0);
      EXPECT_EQ(bytes, c.before ? c.before : kTextModeBait);
    }
  }
  // Only the names of the cases are left: nothing made beside them stays.
  std::vector<std::string> names;
  ASSERT_EQ(platform::ListFolder(m_folder.u8string(), &names), 0);
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; }),
              names.end());
  EXPECT_EQ(names.size(), std::size(cases));
}

TEST(PlatformFolders, TheInstallationFolderIsTheSystemsOwn) {
#ifdef _WIN32
  // The environment names another folder: the system's is taken all the same.
  _putenv("ProgramData=C:\\somewhere-else");
  const std::string folder = platform::MachineFolder("%ProgramData%/Mirel Firmware Update");
  EXPECT_EQ(folder.find("somewhere-else"), std::string::npos) << folder;
  EXPECT_EQ(folder.find('%'), std::string::npos) << folder;
  EXPECT_EQ(folder.find('/'), std::string::npos) << folder;
  EXPECT_EQ(folder.substr(folder.size() - sizeof "\\Mirel Firmware Update" + 1), "\\Mirel Firmware Update");
  EXPECT_EQ(platform::JoinPath(folder, "policy"), folder + "\\policy");
#else
  EXPECT_EQ(platform::MachineFolder("/etc/mirel-firmware-update"), "/etc/mirel-firmware-update");
  EXPECT_EQ(platform::JoinPath("/etc/mirel-firmware-update", "policy"), "/etc/mirel-firmware-update/policy");
#endif
}

}  // namespace
