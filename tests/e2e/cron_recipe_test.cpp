// The cron recipe the package ships, run as cron runs it: /bin/sh, a bare
// environment, no terminal, the key and secret in files of their own (one
// without a final line break). Its mail is empty when every pass was done,
// one line otherwise, and it looks at this run's remaining.csv only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acknowledged.h"
#include "program.h"

namespace tarnwell::e2e {
namespace {

TEST(CronRecipeTest, MailsNothingWhenDoneAndOneLineOtherwise) {
  fake::FakeService fake(fake::FakeService::Options{kKey, kSecret});
  WorkDir home;
  ::mkdir((home.path() + "/bin").c_str(), 0755);
  ASSERT_EQ(::symlink(TARNWELL_TESTBUILD, (home.path() + "/bin/tarnwell").c_str()), 0);
  ::mkdir((home.path() + "/.config").c_str(), 0700);
  ::mkdir((home.path() + "/.config/velrin").c_str(), 0700);
  home.Write(".config/velrin/key", kKey);  // no final line break
  home.Write(".config/velrin/secret", std::string(kSecret) + "\n");
  ::mkdir((home.path() + "/invalidations").c_str(), 0755);
  home.Write("invalidations/passes.csv", InputWith("CRN", 60));

  Launch launch;
  launch.env = {"HOME=" + home.path()};
  const std::string recipe =
      std::string(TARNWELL_SOURCE_DIR) + "/packaging/examples/invalidate-from-cron.sh";
  launch.through = {"/bin/sh", recipe};
  const Outcome done = RunProgram(home, "", fake, launch);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "");  // no mail
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(home.Read("invalidations/remaining.csv"), "Pass ID\n");
  EXPECT_EQ(ReadRows(home.path() + "/invalidations/result.csv").size(), 60u);

  // Two passes fail: one line of mail, naming what remains.
  fake.FailPass(PassId("CRN", 7), 422, "Unprocessable Entity", "cannot");
  fake.FailPass(PassId("CRN", 40), 422, "Unprocessable Entity", "cannot");
  const Outcome failed = RunProgram(home, "", fake, launch);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "tarnwell in " + home.path() +
                            "/invalidations: exit status 0; passes remaining: 2 (see run.log; "
                            "give remaining.csv as the next input, or run 'tarnwell --remaining "
                            "passes.csv' if it is absent)\n");

  // A run that stops before it sends anything says so, and never reads an
  // earlier run's list as its own.
  home.Write("invalidations/passes.csv", "Pass ID\nnot-a-pass\n");
  const Outcome empty = RunProgram(home, "", fake, launch);
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.out.find("exit status 1; passes remaining: 0"), std::string::npos) << empty.out;
}

}  // namespace
}  // namespace tarnwell::e2e
