// Shared pieces of the alert tests: a settable clock and login values, an event sink that keeps
// what it receives, a settings store for LOCALE, and a definition builder.
#ifndef VELMAR_TESTS_MONITOR_ALERTTEST_H_
#define VELMAR_TESTS_MONITOR_ALERTTEST_H_

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alertmgr.h"
#include "runtime/scratch_dir.h"
#include "vini.h"

namespace alerttest {

// The clock and the login values, set by the test. local is the calendar LocalTime reports,
// whatever the epoch time.
class FakeEnv : public AlertEnv {
 public:
  int64_t Now() const override { return now.load(); }
  void LocalTime(int64_t, tm* out) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    *out = local_;
  }
  int32_t TopAlert() const override { return top.load(); }
  float ManagerVersion() const override { return version.load(); }

  // Weekday (0 Sunday) and time of day of the local calendar.
  void SetLocal(int wday, int hour, int minute) {
    std::lock_guard<std::mutex> lock(mutex_);
    local_ = tm{};
    local_.tm_wday = wday;
    local_.tm_hour = hour;
    local_.tm_min = minute;
  }

  std::atomic<int64_t> now{1700000000};
  std::atomic<int32_t> top{0};
  std::atomic<float> version{6.22f};

 private:
  mutable std::mutex mutex_;
  tm local_{};
};

class RecordingSink : public AlertEventSink {
 public:
  int AddAlertEvent(const sEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::make_unique<sEvent>(event));
    return 0;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  // A copy of event i (in arrival order).
  sEvent At(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *events_.at(i);
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<sEvent>> events_;
};

// A settings store holding LOCALE (absent when value is nullopt), registered as the process's
// store for its lifetime.
class LocaleStore {
 public:
  explicit LocaleStore(std::optional<std::string> value) {
    const uint8_t key[CVini::kKeyBytes] = {1};
    const uint8_t iv[CVini::kIvBytes] = {2};
    store_ = std::make_unique<CVini>(dir_ / "t.eini", dir_ / "t.ini", key, iv);
    if (value) store_->Set("LOCALE", value->c_str(), "");
    SetProfileStore(store_.get());
  }
  ~LocaleStore() { SetProfileStore(nullptr); }

 private:
  ScratchDir dir_;
  std::unique_ptr<CVini> store_;
};

// A definition with the given id, item, threshold and compare code, applying at every moment.
inline std::unique_ptr<sAlert> MakeAlert(int64_t myid, uint32_t item, float thr = 0.0f,
                                         uint32_t compare = 0, uint32_t severe = 3) {
  auto a = std::make_unique<sAlert>();
  a->myid = myid;
  a->item = item;
  a->thr = thr;
  a->compare = compare;
  a->severe = severe;
  snprintf(a->name, sizeof a->name, "def-%lld", static_cast<long long>(myid));
  return a;
}

// Replaces the store of mgr with copies of the given definitions.
inline void Store(CAlertMgr& mgr, std::initializer_list<const sAlert*> defs) {
  std::vector<sAlert> list;
  for (const sAlert* a : defs) list.push_back(*a);
  mgr.ReplaceAlertItems(std::move(list));
}

// The stored definition with myid (all zeros when it is not there).
inline std::unique_ptr<sAlert> Stored(CAlertMgr& mgr, uint32_t item, int64_t myid) {
  std::vector<sAlert> copies;
  mgr.GetAlertItems(static_cast<int>(item), copies);
  auto out = std::make_unique<sAlert>();
  for (const sAlert& a : copies) {
    if (a.myid == myid) *out = a;
  }
  return out;
}

}  // namespace alerttest

#endif  // VELMAR_TESTS_MONITOR_ALERTTEST_H_
