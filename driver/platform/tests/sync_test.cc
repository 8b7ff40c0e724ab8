#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "driver/platform/gf_platform.h"

namespace {

constexpr uint64_t kSec = 1000000;

// Every test here runs on the manual clock.
class ManualClock : public ::testing::Test {
protected:
    void SetUp() override { gf_clock_set_manual(1000 * kSec, 100 * kSec); }
    void TearDown() override { gf_clock_set_real(); }
};

// A one-shot latch for test threads.
class Latch {
public:
    void open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(Spinlock, InitKinds)
{
    gf_spinlock l;
    for (int kind : {0, 1, 2}) {
        EXPECT_EQ(0, gf_spinlock_init(&l, kind));
        gf_spin_lock(&l);
        gf_spin_unlock(&l);
        gf_spinlock_clear(&l);
    }
    EXPECT_EQ(-1, gf_spinlock_init(&l, 3));
    EXPECT_EQ(-1, gf_spinlock_init(nullptr, 0));
}

int flag_set(void* arg)
{
    return static_cast<std::atomic<int>*>(arg)->load();
}

TEST_F(ManualClock, ZeroIntervalTimesOutUnlessConditionHolds)
{
    gf_event e;
    gf_event_init(&e);
    std::atomic<int> flag{0};
    gf_time zero{0, 0};
    EXPECT_EQ(GF_ERR_TIMEOUT, gf_event_wait_for(&e, 0, &zero, flag_set, &flag));
    EXPECT_EQ(GF_ERR_TIMEOUT, gf_event_wait_for(&e, 0, &zero, nullptr, nullptr));
    flag = 1;
    EXPECT_EQ(0, gf_event_wait_for(&e, 0, &zero, flag_set, &flag));
    EXPECT_EQ(GF_ERR_INVAL, gf_event_wait_for(&e, 1, &zero, flag_set, &flag));
    gf_event_destroy(&e);
}

TEST_F(ManualClock, TimedWaitEndsWhenClockPassesDeadline)
{
    gf_event e;
    gf_event_init(&e);
    std::atomic<int> rc{1};
    std::thread waiter([&] {
        gf_time interval{5, 0};
        rc = gf_event_wait_for(&e, 0, &interval, nullptr, nullptr);
    });
    // The waiter may not have started yet: keep moving the clock until it has timed out.
    while (rc == 1)
        gf_clock_advance(kSec);
    waiter.join();
    EXPECT_EQ(GF_ERR_TIMEOUT, rc.load());
    gf_event_destroy(&e);
}

// Condition of a waiter that tells when it has begun waiting (its deadline is fixed by then).
struct Watched {
    std::atomic<int> flag{0};
    Latch begun;
};

int watched_flag(void* arg)
{
    auto* w = static_cast<Watched*>(arg);
    w->begun.open();
    return w->flag.load();
}

TEST_F(ManualClock, WokenWaitReportsTimeLeft)
{
    gf_event e;
    gf_event_init(&e);
    Watched w;
    gf_time interval{10, 0};
    std::atomic<int> rc{1};
    std::thread waiter([&] { rc = gf_event_wait_for(&e, 0, &interval, watched_flag, &w); });
    w.begun.wait();
    gf_clock_advance(3 * kSec);
    w.flag = 1;
    gf_event_wake_up(&e);
    waiter.join();
    ASSERT_EQ(0, rc.load());
    EXPECT_EQ(7u, interval.sec);
    EXPECT_EQ(0u, interval.usec);
    gf_event_destroy(&e);
}

TEST(Event, WakeUpEndsPlainWait)
{
    gf_event e;
    gf_event_init(&e);
    std::atomic<int> rc{1};
    std::thread waiter([&] { rc = gf_event_wait_for(&e, 0, nullptr, nullptr, nullptr); });
    while (rc == 1) { // a wake-up before the wait began does not count for it
        gf_event_wake_up(&e);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(0, rc.load());
    gf_event_destroy(&e);
}

TEST(Event, SignalInterruptsWaitUntilCleared)
{
    gf_event e;
    gf_event_init(&e);
    gf_sigctx sig;
    gf_sigctx_init(&sig);
    std::atomic<int> rc{1}, rc2{1};
    Latch started;
    std::thread waiter([&] {
        gf_sigctx_attach(&sig);
        started.open();
        rc = gf_event_wait_for(&e, 0, nullptr, nullptr, nullptr);
        rc2 = gf_event_wait_for(&e, 0, nullptr, nullptr, nullptr); // still pending: at once
        gf_sigctx_attach(nullptr);
    });
    started.wait();
    gf_sigctx_raise(&sig);
    waiter.join();
    EXPECT_EQ(GF_ERR_INTR, rc.load());
    EXPECT_EQ(GF_ERR_INTR, rc2.load());
    gf_sigctx_clear(&sig);
    gf_sigctx_destroy(&sig);
    gf_event_destroy(&e);
}

struct Fired {
    std::atomic<int> count{0};
};

void count_fire(gf_timer*, void* arg)
{
    static_cast<Fired*>(arg)->count++;
}

TEST_F(ManualClock, TimerFiresWhenClockReachesDue)
{
    Fired f;
    gf_timer t;
    gf_timer_init(&t, count_fire, &f);
    gf_time in{0, 100000};
    ASSERT_EQ(0, gf_timer_run_in(&t, &in));
    EXPECT_TRUE(gf_timer_pending(&t));
    gf_clock_advance(99999);
    EXPECT_EQ(0, f.count.load());
    gf_clock_advance(1);
    EXPECT_EQ(1, f.count.load());
    EXPECT_FALSE(gf_timer_pending(&t));
    gf_clock_advance(10 * kSec);
    EXPECT_EQ(1, f.count.load());
    EXPECT_EQ(GF_ERR_INVAL, gf_timer_run_in(&t, nullptr));
}

TEST_F(ManualClock, RearmingMovesTheCallout)
{
    Fired f;
    gf_timer t;
    gf_timer_init(&t, count_fire, &f);
    gf_time first{1, 0}, second{2, 0};
    ASSERT_EQ(0, gf_timer_run_in(&t, &first));
    ASSERT_EQ(0, gf_timer_run_in(&t, &second));
    gf_clock_advance(kSec);
    EXPECT_EQ(0, f.count.load());
    gf_clock_advance(kSec);
    EXPECT_EQ(1, f.count.load());
    gf_clock_advance(10 * kSec);
    EXPECT_EQ(1, f.count.load()) << "the first callout survived the re-arm";
}

TEST_F(ManualClock, StopCancelsPendingCallout)
{
    Fired f;
    gf_timer t;
    gf_timer_init(&t, count_fire, &f);
    gf_time in{1, 0};
    ASSERT_EQ(0, gf_timer_run_in(&t, &in));
    gf_timer_stop(&t);
    EXPECT_FALSE(gf_timer_pending(&t));
    gf_clock_advance(5 * kSec);
    EXPECT_EQ(0, f.count.load());
    ASSERT_EQ(0, gf_timer_run_in(&t, &in)); // usable again after the stop
    gf_clock_advance(kSec);
    EXPECT_EQ(1, f.count.load());
}

// A callback that re-arms its timer while a stop waits for it.
struct Rearming {
    std::atomic<int> count{0};
    std::atomic<int> rearm_rc{1};
    Latch entered;
    Latch release;
};

void rearm_fire(gf_timer* t, void* arg)
{
    auto* r = static_cast<Rearming*>(arg);
    r->count++;
    r->entered.open();
    r->release.wait();
    gf_time in{0, 1000};
    r->rearm_rc = gf_timer_run_in(t, &in);
}

TEST_F(ManualClock, CallbackRearmingDuringStopDoesNotSurvive)
{
    Rearming r;
    gf_timer t;
    gf_timer_init(&t, rearm_fire, &r);
    gf_time in{0, 1000};
    ASSERT_EQ(0, gf_timer_run_in(&t, &in));
    std::thread mover([] { gf_clock_advance(1000); }); // returns when the callback is done
    r.entered.wait();
    std::thread stopper([&] { gf_timer_stop(&t); });
    while (__atomic_load_n(&t.stopping, __ATOMIC_SEQ_CST) == 0)
        std::this_thread::yield();
    r.release.open();
    stopper.join();
    mover.join();
    EXPECT_EQ(GF_ERR_BUSY, r.rearm_rc.load());
    EXPECT_FALSE(gf_timer_pending(&t));
    gf_clock_advance(10 * kSec);
    EXPECT_EQ(1, r.count.load());
}

} // namespace
