// Configuration request 10002 to the real agent: the records with known ids change the settings
// of their ids (read back from the deciphered settings file), the file is saved once for the
// whole message, the new second manager address is obeyed at once, and the session goes on.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "agent_collect/collectrig.h"

namespace collecttest {
namespace {

// Counts the times a file in a directory is written or renamed into place.
class FileWrites {
 public:
  FileWrites(const std::string& dir, std::string name)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FileWrites() {
    if (fd_ >= 0) close(fd_);
  }
  FileWrites(const FileWrites&) = delete;
  FileWrites& operator=(const FileWrites&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The writes seen since the watch began.
  int Count() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  int fd_;
  std::string name_;
  int count_ = 0;
};

std::vector<int> AuthReplies(const std::vector<Json::Value>& events) {
  std::vector<int> codes;
  for (const Json::Value& auth : OfKind(events, "auth")) {
    for (const Json::Value& c : auth["replies"]) codes.push_back(c.asInt());
  }
  return codes;
}

class Configuration : public CollectAgent {};

TEST_F(Configuration, KnownIdsChangeTheirSettingsSavedOnceAndTheSessionGoesOn) {
  StartManager({});
  StartAgent(kCommandMode);
  ASSERT_TRUE(WaitPasses(1)) << rig_.Log("agent_monitor.log");  // the start-up is over

  std::mt19937 random(std::random_device{}());
  const std::string second =
      "127.0." + std::to_string(1 + random() % 250) + "." + std::to_string(2 + random() % 250);
  // Not yet a manager.
  EXPECT_EQ(AuthReplies(Connect("[]", {"--source", second})), std::vector<int>{30});

  const std::string before = rig_.SettingsText();
  ASSERT_NE(before, "");
  FileWrites saves(rig_.work(), std::string(AgentRig::kName) + ".eini");
  ASSERT_TRUE(saves.ok());
  const std::string script = R"([{"request": 10002, "then": [
      {"code": 1, "fields": [["int32", 1], ["string", "MANAGERIP1"], ["string", "127.0.0.1"]]},
      {"code": 1, "fields": [["int32", 3], ["string", "MANAGERIP2"], ["string", ")" +
                             second + R"("]]},
      {"code": 1, "fields": [["int32", 4], ["string", "DBPASS"], ["string", "7002"]]},
      {"code": 1, "fields": [["int32", 5], ["string", "MANAGERTYPE"], ["string", "3"]]},
      {"code": 1, "fields": [["int32", 6], ["string", "CYCLE"], ["string", "10"]]},
      {"code": 5}]},
    {"request": 10005, "sub": 17003, "decode": ")" +
                             kSessDecode + R"("}])";
  const auto events = Connect(script);
  const auto replies = ReplyCodes(events);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], std::vector<int>{});  // the configuration is not answered
  ASSERT_FALSE(replies[1].empty());           // the next request is
  EXPECT_EQ(replies[1].back(), 5);
  // A second save would come from a worker that started again: its log says why.
  EXPECT_EQ(saves.Count(), 1) << rig_.ServiceLog();

  const std::string after = rig_.SettingsText();
  EXPECT_EQ(SettingValue(after, "MANAGERIP1"), "127.0.0.1");
  EXPECT_EQ(SettingValue(after, "MANAGERPORT1"), std::to_string(managerPort_));
  EXPECT_EQ(SettingValue(after, "MANAGERIP2"), second);
  EXPECT_EQ(SettingValue(after, "MANAGERPORT2"), "7002");  // the key of id 4, not the name sent
  EXPECT_EQ(SettingValue(after, "MANAGERTYPE"), "3");
  EXPECT_EQ(SettingValue(after, "DBPASS"), SettingValue(before, "DBPASS"));
  EXPECT_NE(SettingValue(after, "DBPASS"), "");
  EXPECT_EQ(SettingValue(after, "CYCLE"), "");
  const std::string log = rig_.Log("agent_monitor.log");
  EXPECT_NE(log.find("MYID:1 NAME:MANAGERIP1 VALUE:127.0.0.1, nUpdate:0\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("MYID:6 NAME:CYCLE VALUE:10, nUpdate:0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("config name DBPASS differs from MANAGERPORT2"), std::string::npos) << log;

  // The new second manager is one from now on.
  EXPECT_EQ(AuthReplies(Connect("[]", {"--source", second})), std::vector<int>{1});
}

}  // namespace
}  // namespace collecttest
