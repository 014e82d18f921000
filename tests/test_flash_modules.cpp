// mirel-flash loads the PostgreSQL client only for a pool on a server: every
// other command starts without libpq (the dynamic loader's own account of
// what it loaded, LD_DEBUG=files), and a missing or broken module gives 69
// "Cannot open the serial pool", saying why, before any device is touched.
#include "pool_fixture.h"
#include "test_flash_fixture.h"

#include <algorithm>
#include <filesystem>

namespace flashtest {
namespace {

// A server that cannot answer (nothing listens on port 1): enough to make
// the program load the module and libpq, and to fail after.
constexpr char kServerPool[] = "postgresql://127.0.0.1:1/serials";
constexpr char kLibpq[] = "libpq.so";

class FlashModules : public FlashTest {
 protected:
  // The loader's trace of one run of the program (with the emulator's
  // launcher and `emulator`, or alone when there is none).
  harness::Outcome Traced(const Args& emulator, const Args& args, bool underEmulator = true) {
    const std::string trace = Path("ld." + std::to_string(m_runs++));
    const Args wrapper = {"env", "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + trace};
    m_loaderTrace = trace;
    if (underEmulator) return Flash(emulator, args, wrapper);
    return harness::RunProgram(With(With(wrapper, {MIREL_FLASH}), args));
  }
  // Every file the last traced run of mirel-flash loaded (the loader writes
  // one trace file per process, TRACE.PID).
  std::string Loaded() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder))
      if (entry.path().filename().string().rfind(std::filesystem::path(m_loaderTrace).filename().string() + ".", 0) ==
          0)
        all += harness::Slurp(entry.path().string());
    return all;
  }
  // The copy of the program whose module the test places, under the
  // emulator's launcher.
  harness::Outcome SpareFlash(const Args& args) {
    Args line = Command({}, args);
    std::replace(line.begin(), line.end(), std::string(MIREL_FLASH), std::string(MIREL_SPARE_FLASH));
    return harness::RunProgram(line);
  }
  std::string m_loaderTrace;
  int m_runs = 0;
};

TEST_F(FlashModules, OnlyAPoolOnAServerLoadsLibpq) {
  const std::vector<uint8_t> image = MakeImage(2 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string pool = Path("serials.db");
  const Args blank = {"--info-head", kHeadHex, "--serial", "0xFFFF"};
  const struct {
    const char* name;
    Args args;
    bool underEmulator;
    int status;
  } cases[] = {
      {"version", {"--version"}, false, kDone},
      {"inspect", {"inspect", path}, false, kDone},
      {"pool create", {"pool", "create", pool, "7000-7009"}, false, kDone},
      {"pool show", {"pool", "show", pool}, false, kDone},
      {"list", {"--json", "list"}, true, kDone},
      {"update numbered from the SQLite pool", {"--json", "--serials", pool, "update", path}, true, kDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const harness::Outcome o = Traced(blank, c.args, c.underEmulator);
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::string loaded = Loaded();
    ASSERT_NE(loaded.find("libusb-1.0.so"), std::string::npos) << "no trace of the loader: " << loaded;
    EXPECT_EQ(loaded.find(kLibpq), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find("mirel-flash-postgresql"), std::string::npos);
  }
  // The numbered board holds the image and its number, from the pool.
  ExpectNumbered(Frames(), Dump(), image, 7000);
  EXPECT_EQ(PoolRows(pool)[7000].state, "assigned");

  // A server's pool loads both, and then fails on the server that is not there.
  const harness::Outcome o = Traced({}, {"pool", "show", kServerPool}, false);
  EXPECT_EQ(o.status, kNoDevice) << o.err;
  EXPECT_TRUE(Says(o.err, "cannot be reached")) << o.err;
  EXPECT_NE(Loaded().find(kLibpq), std::string::npos);
  EXPECT_NE(Loaded().find("mirel-flash-postgresql.so"), std::string::npos);
}

// The module of a copy of the program built for this test: absent, not a
// shared object, one of another version, one without the entry.
TEST_F(FlashModules, AMissingOrBrokenModuleIs69WithWhy) {
  const std::string module = MIREL_SPARE_MODULE;
  std::filesystem::create_directories(std::filesystem::path(module).parent_path());
  const auto place = [&](const std::string& from) {
    std::filesystem::remove(module);
    if (!from.empty()) std::filesystem::copy_file(from, module);
  };
  const std::vector<uint8_t> image = MakeImage(2 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string garbage = File("garbage.so", std::vector<uint8_t>(4096, 0x5A));
  const struct {
    const char* name;
    std::string from;  // what is placed as the module; empty: nothing
    const char* why;   // in the detail
  } cases[] = {
      {"missing", "", "No such file"},
      {"garbage", garbage, "mirel-flash-postgresql.so"},
      {"another version", MIREL_OTHER_MODULE, "of version 0.0-other, not " MIREL_VERSION},
      {"no entry", MIREL_NO_ENTRY_MODULE, "mirel_server_pool_backend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.from);
    for (const Args& args : {Args{"pool", "show", "postgresql://line:secret@127.0.0.1:1/serials"},
                             Args{"pool", "create", kServerPool, "1-9"}}) {
      const harness::Outcome o = harness::RunProgram(With({MIREL_SPARE_FLASH}, args));
      EXPECT_EQ(o.status, kNoDevice) << o.err;
      EXPECT_TRUE(Says(o.err, "Cannot open the serial pool")) << o.err;
      EXPECT_TRUE(Says(o.err, "PostgreSQL client cannot be loaded: " + module)) << o.err;
      EXPECT_TRUE(Says(o.err, c.why)) << o.err;
      EXPECT_EQ(o.err.find("secret"), std::string::npos) << o.err;
    }
    // A station's run stops before any device is touched.
    const harness::Outcome o = SpareFlash({"--serials", kServerPool, "update", path});
    EXPECT_EQ(o.status, kNoDevice) << o.err;
    EXPECT_TRUE(Says(o.err, "Cannot open the serial pool")) << o.err;
    ExpectUntouched();
  }
  place("");
}

}  // namespace
}  // namespace flashtest
