/*
 * Runs the memory on a fake file system and a clock held in a variable, so a day passes by
 * addition. In the first test each new object stands for another start, and what one recorded
 * reaches the next only through the file they share.
 */
#include "launch/discovery_memory.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fakes.h"

namespace {

const DiscoveryStep kScript{DiscoveryStep::kScript, "http://pac.corp/proxy.pac"};
constexpr int64_t kNow = 1800000000;  // 2027-01-15 08:00:00 UTC

TEST(DiscoveryMemoryTest, ATimeoutIsRememberedForADay) {
  FakeFileSystem fs;
  std::ostringstream err;
  int64_t now = kNow;
  DiscoveryMemory first(&fs, DiscoveryFileFor("his.json"), &err, [&] { return now; });
  EXPECT_FALSE(first.Skip(kScript));
  first.TimedOut(kScript);
  // TimedOut already put the name in the told set, so this Skip adds no second line to err.
  EXPECT_TRUE(first.Skip(kScript));  // not asked again in this run, nor said twice
  EXPECT_EQ(err.str(),
            "proxy script http://pac.corp/proxy.pac gave no answer within 5 s; going on without "
            "it, and not asking it again for a day\n");
  EXPECT_EQ(fs.commits, std::vector<std::string>{"his.json.proxy"});

  // The next start leaves it out, saying so once; a day later it is asked again.
  err.str("");
  now += 60;
  DiscoveryMemory next(&fs, "his.json.proxy", &err, [&] { return now; });
  EXPECT_TRUE(next.Skip(kScript));
  EXPECT_TRUE(next.Skip(kScript));
  EXPECT_EQ(err.str(),
            "proxy script http://pac.corp/proxy.pac is not asked until 2027-01-16 08:00:00 UTC: "
            "it gave no answer within 5 s\n");
  EXPECT_FALSE(next.Skip(DiscoveryStep{DiscoveryStep::kDetect, ""}));
  // The clock is now kNow + 60 + 86400, a minute past the recorded end of kNow + 86400, so loading
  // drops the entry.
  now += kDiscoveryPauseSeconds;
  DiscoveryMemory day_later(&fs, "his.json.proxy", &err, [&] { return now; });
  EXPECT_FALSE(day_later.Skip(kScript));
}

TEST(DiscoveryMemoryTest, AFileNotOursIsIgnored) {
  const std::string name = kScript.Name();
  // Each case leaves the map empty: cut-off JSON, an array, a string for a time, an end ten days
  // ahead, a number beyond a double's range, and 20002 bytes against the limit of 16384.
  for (const std::string& bytes :
       {std::string("{"), std::string("[1]"), "{\"" + name + "\":\"tomorrow\"}",
        "{\"" + name + "\":" + std::to_string(kNow + 10 * kDiscoveryPauseSeconds) + "}",
        "{\"" + name + "\":1e999}", std::string(20000, ' ') + "{}"}) {
    FakeFileSystem fs;
    fs.files["h.proxy"] = bytes;
    DiscoveryMemory memory(&fs, "h.proxy", nullptr, [] { return kNow; });
    EXPECT_FALSE(memory.Skip(kScript)) << bytes.substr(0, 80);
  }
}

}  // namespace
