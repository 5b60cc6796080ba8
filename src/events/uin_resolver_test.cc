#include "events/uin_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using State = UinResolver::State;

// The answers `done` routines got, in the order they came, with a wait for a count of them.
class Answers {
 public:
  UinResolver::Done recorder(std::string uid) {
    return [this, uid = std::move(uid)](std::optional<int64_t> uin) {
      std::lock_guard lock(mu_);
      answers_.emplace_back(uid, uin);
      changed_.notify_all();
    };
  }
  bool waitFor(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return answers_.size() >= count; });
  }
  std::vector<std::pair<std::string, std::optional<int64_t>>> all() {
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::optional<int64_t>>> answers_;
};

// A resolver over a member cache and an in-memory OPQ that knows the Uids of kAccounts and
// refuses any other, on a clock the test moves.
class UinResolverTest : public ::testing::Test {
 protected:
  static inline const std::map<std::string, int64_t, std::less<>> kAccounts = {
      {"u_alice", 30003}, {"u_bob", 40004}, {"u_carol", 50005}};

  void SetUp() override {
    opq_.setHandler([](const FakeOpqCall& call) { return accountReply(call); });
  }

  static FakeOpqReply accountReply(const FakeOpqCall& call) {
    const std::string uid = call.request().getText("CgiRequest.Uid");
    const auto found = kAccounts.find(uid);
    if (found == kAccounts.end()) return FakeOpqReply::refused(-1, "no such user");
    return FakeOpqReply::data(R"([{"Uin":)" + std::to_string(found->second) + R"(,"Uid":")" + uid +
                              R"("}])");
  }

  // Resolves `uid` and waits for the answer.
  std::optional<int64_t> resolveNow(const std::string& uid) {
    Answers answers;
    EXPECT_TRUE(resolver_.resolve(uid, answers.recorder(uid)));
    EXPECT_TRUE(answers.waitFor(1));
    return answers.all().at(0).second;
  }

  size_t queries() const { return opq_.calls("QueryUinByUid").size(); }

  void TearDown() override { gate_.open(); }  // a case that failed must not leave a call held

  std::atomic<std::chrono::steady_clock::rep> now_{0};
  MemberCache cache_;
  FakeOpqClient opq_;
  FakeGate gate_;
  UinResolver resolver_{
      cache_, opq_,
      [this] { return UinResolver::Clock::time_point(UinResolver::Clock::duration(now_.load())); }};
};

TEST_F(UinResolverTest, AnAnswerGoesIntoTheCacheAndIsNotAskedAgain) {
  EXPECT_EQ(resolver_.known("u_alice").state, State::kUnasked);
  EXPECT_EQ(resolveNow("u_alice"), 30003);
  EXPECT_EQ(cache_.uinOfUid("u_alice"), 30003);
  const UinResolver::Known known = resolver_.known("u_alice");
  EXPECT_EQ(known.state, State::kKnown);
  EXPECT_EQ(known.uin, 30003);
  EXPECT_EQ(resolveNow("u_alice"), 30003);
  EXPECT_EQ(queries(), 1u);
  // Every look-up has the short time-out of its own, not the client's minute.
  EXPECT_EQ(opq_.calls("QueryUinByUid").at(0).timeout, UinResolver::kLookupTimeout);
  EXPECT_EQ(resolver_.known("").state, State::kFailed);
}

// What OPQ answered decides whether the Uid is asked again: every failure that says OPQ could
// not tell is remembered; one that never reached OPQ is not.
TEST_F(UinResolverTest, FailuresAreRememberedExceptUnreachableOpq) {
  const struct {
    const char* name;
    FakeOpqReply reply;
    bool remembered;
  } cases[] = {
      {"refused", FakeOpqReply::refused(-1, "no such user"), true},
      {"no Uin in the answer", FakeOpqReply::data("[]"), true},
      {"Uin 0", FakeOpqReply::data(R"({"Uin":0,"Uid":"u_x"})"), true},
      {"time-out", FakeOpqReply::failure(OpqFailure::kTimeout), true},
      {"no answer", FakeOpqReply::failure(OpqFailure::kNoAnswer), true},
      {"HTTP status", FakeOpqReply::httpStatus(500), true},
      {"not JSON", FakeOpqReply::json("<html>"), true},
      {"could not connect", FakeOpqReply::failure(OpqFailure::kConnect), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "u_case" + std::to_string(++n);
    opq_.queueReply("QueryUinByUid", c.reply);
    EXPECT_EQ(resolveNow(uid), std::nullopt);
    EXPECT_EQ(resolver_.known(uid).state, c.remembered ? State::kFailed : State::kUnasked);
    opq_.clearCalls();
    EXPECT_EQ(resolveNow(uid), std::nullopt);  // refused by the handler when asked again
    EXPECT_EQ(queries(), c.remembered ? 0u : 1u);
  }
}

TEST_F(UinResolverTest, AFailureIsForgottenAfterItsTime) {
  EXPECT_EQ(resolveNow("u_nobody"), std::nullopt);
  now_ += std::chrono::duration_cast<UinResolver::Clock::duration>(
              UinResolver::kRememberFailuresFor - 1s)
              .count();
  EXPECT_EQ(resolver_.known("u_nobody").state, State::kFailed);
  EXPECT_EQ(resolveNow("u_nobody"), std::nullopt);
  EXPECT_EQ(queries(), 1u);
  now_ += std::chrono::duration_cast<UinResolver::Clock::duration>(1s).count();
  EXPECT_EQ(resolver_.known("u_nobody").state, State::kUnasked);
  EXPECT_EQ(resolveNow("u_nobody"), std::nullopt);
  EXPECT_EQ(queries(), 2u);
}

TEST_F(UinResolverTest, TheFailureMemoryIsBounded) {
  const size_t total = UinResolver::kMaxRememberedFailures + 1;
  Answers answers;
  for (size_t i = 0; i < total; ++i) {
    const std::string uid = "u_unknown" + std::to_string(i);
    ASSERT_TRUE(resolver_.resolve(uid, answers.recorder(uid)));
  }
  ASSERT_TRUE(answers.waitFor(total));
  // Look-ups end in any order on the look-up threads, so which one went first is not known;
  // exactly one of them has been forgotten.
  size_t forgotten = 0;
  for (size_t i = 0; i < total; ++i) {
    if (resolver_.known("u_unknown" + std::to_string(i)).state == State::kUnasked) ++forgotten;
  }
  EXPECT_EQ(forgotten, 1u);
}

// Events that name a Uid while it is asked share the one call; a look-up OPQ holds keeps only
// its own thread, so other Uids are answered meanwhile.
TEST_F(UinResolverTest, LookUpsOfOneUidShareACallAndAHeldOneHoldsNoOther) {
  opq_.setHandler([this](const FakeOpqCall& call) {
    if (call.request().getText("CgiRequest.Uid") == "u_alice") gate_.wait();
    return accountReply(call);
  });
  Answers held;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(resolver_.resolve("u_alice", held.recorder("alice")));
  ASSERT_TRUE(gate_.waitForWaiters(1));
  EXPECT_EQ(resolveNow("u_bob"), 40004);
  EXPECT_EQ(resolveNow("u_carol"), 50005);
  EXPECT_TRUE(held.all().empty());
  gate_.open();
  ASSERT_TRUE(held.waitFor(5));
  for (const auto& [uid, uin] : held.all()) EXPECT_EQ(uin, 30003);
  EXPECT_EQ(opq_.calls("QueryUinByUid").size(), 3u);
}

TEST_F(UinResolverTest, NothingIsAskedOnceStopped) {
  resolver_.stop();
  Answers answers;
  EXPECT_FALSE(resolver_.resolve("u_alice", answers.recorder("u_alice")));
  EXPECT_EQ(queries(), 0u);
}

}  // namespace
}  // namespace bridge
