// Runs of the whole program inside one process, as the fuzzers make them:
// after reset_run_state every run behaves like the first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/messages.h"
#include "driver/driver.h"
#include "driver/run_state.h"
#include "platform/platform.h"
#include "portable.h"

namespace {

const std::string sample = std::string(QUELLBOX_SOURCE_DIR) + "/samples/sample.tgz";

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult run_program(std::vector<std::string> args) {
  // Both resets come first because one test runs the program several times in one process, and the
  // text returned below is read from the shared platform_fake.
  reset_run_state();
  platform_reset_for_test();
  std::vector<char *> argv;
  static char program[] = "quellbox";
  argv.push_back(program);
  // args is taken by value, so data() gives writable characters, as argv's char * needs, and they
  // live until the call has returned.
  for (auto &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  int status;
  try {
    // The count includes the program name but not the closing null: {"-l", sample} gives 3 with
    // four pointers in argv. The mask keeps the low eight bits, as a POSIX exit status does, so
    // 256 would read as 0.
    status = quellbox_main(static_cast<int>(args.size() + 1), argv.data()) & 0xFF;
  } catch (const RunExit &stop) {
    status = stop.status;
  }
  return {status, platform_fake.out, platform_fake.err};
}

class WholeRun : public ::testing::Test {
protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char pattern[] = "/tmp/qb-driver-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The old directory is entered again first, so the process is not left standing in a directory
    // that is then removed.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_;
  std::string dir_;
};

TEST_F(WholeRun, ASecondRunAfterResetPrintsWhatTheFirstPrinted) {
  for (const char *mode : {"-l", "-t"}) {
    RunResult first = run_program({mode, sample});
    RunResult second = run_program({mode, sample});
    EXPECT_EQ(first.status, 0) << mode;
    EXPECT_EQ(first.out, second.out) << mode;
    EXPECT_EQ(first.err, second.err) << mode;
  }
}

TEST_F(WholeRun, ExtractionThenQuitAtTheFirstExistingFile) {
  RunResult extract = run_program({sample});
  ASSERT_EQ(extract.status, 0);
  EXPECT_TRUE(std::filesystem::exists("quellbox/docs/installa.htm"));
  // The second extraction meets existing files; no keys are scripted, so
  // the first prompt reads the end of input and the run stops.
  RunResult again = run_program({sample});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.out.find("\nquellbox: file quellbox/hidden exists - overwrite [YNASRQ] Y\b"),
            std::string::npos);
  // The one error counted is the quit itself; the existing file only led to the question.
  EXPECT_NE(again.out.find("\nquellbox: found 1 errors\n"), std::string::npos);
  // -y overwrites them all and ends normally.
  RunResult always = run_program({"-y", sample});
  EXPECT_EQ(always.status, 0);
}

TEST_F(WholeRun, CommandLineRefusalsStopWithStatus2) {
  RunResult missing = run_program({"-l"});
  EXPECT_EQ(missing.status, 2);
  RunResult unknown = run_program({"-D", sample, "out"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.out.find("unknown command line option 'D'"), std::string::npos);
  // With no arguments at all the status is 1, unlike the two refusals above.
  RunResult usage = run_program({});
  EXPECT_EQ(usage.status, 1);
}

} // namespace
