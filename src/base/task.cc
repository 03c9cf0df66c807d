#include "base/task.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/error.h"

namespace korvel {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's redzones make frames several times larger.
constexpr size_t kTaskStackSize = 1024 * 1024;
#else
constexpr size_t kTaskStackSize = 256 * 1024;
#endif
constexpr auto kIdleThreadLifetime = std::chrono::seconds(10);
constexpr size_t kMaxIdleThreads = 64;

std::atomic<size_t> g_live_tasks{0};

// Only tests wait for the count, so a finishing task takes the lock only while
// someone waits.
std::atomic<int> g_live_waiters{0};
std::mutex g_live_mu;
std::condition_variable g_live_cv;

void taskFinished() {
  g_live_tasks.fetch_sub(1);
  if (g_live_waiters.load() > 0) {
    std::lock_guard lock(g_live_mu);
    g_live_cv.notify_all();
  }
}

// A parked worker thread waiting for its next task.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> job;
  bool exit = false;
};

class ThreadCache {
 public:
  static ThreadCache& Get() {
    // Leaked on purpose: detached workers may still touch it during exit.
    static ThreadCache* cache = new ThreadCache;
    return *cache;
  }

  void Run(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        std::lock_guard wl(w->mu);
        w->job = std::move(fn);
        w->cv.notify_one();
        return;
      }
    }
    spawn(std::move(fn));
  }

 private:
  struct StartArg {
    ThreadCache* cache;
    std::function<void()> fn;
  };

  void spawn(std::function<void()> fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kTaskStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new StartArg{this, std::move(fn)};
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &ThreadCache::threadMain, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete arg;
      Panic("cannot start a thread");
    }
  }

  static void* threadMain(void* p) {
    std::unique_ptr<StartArg> arg(static_cast<StartArg*>(p));
    ThreadCache* cache = arg->cache;
    std::function<void()> job = std::move(arg->fn);
    arg.reset();
    Worker self;
    for (;;) {
      job();
      job = nullptr;
      taskFinished();
      if (!cache->park(&self, job)) return nullptr;
    }
  }

  // Parks the worker until a new job arrives; false when it should exit.
  bool park(Worker* w, std::function<void()>& job) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() >= kMaxIdleThreads) return false;
      idle_.push_back(w);
    }
    std::unique_lock wl(w->mu);
    if (w->cv.wait_for(wl, kIdleThreadLifetime, [&] { return w->job != nullptr; })) {
      job = std::move(w->job);
      w->job = nullptr;
      return true;
    }
    wl.unlock();
    // Timed out: leave the idle list, unless a job was handed over meanwhile.
    std::lock_guard lock(mu_);
    std::lock_guard wl2(w->mu);
    if (w->job) {
      job = std::move(w->job);
      w->job = nullptr;
      return true;
    }
    std::erase(idle_, w);
    return false;
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;
};

}  // namespace

void Go(std::function<void()> fn) {
  g_live_tasks.fetch_add(1);
  ThreadCache::Get().Run(std::move(fn));
}

size_t LiveTasks() { return g_live_tasks.load(); }

bool WaitForLiveTasks(size_t n, Duration timeout) {
  std::unique_lock lock(g_live_mu);
  // Registered before the first look at the count, so a task that finishes after
  // that look sees the waiter and wakes it.
  g_live_waiters.fetch_add(1);
  bool reached = g_live_cv.wait_for(lock, timeout, [&] { return g_live_tasks.load() <= n; });
  g_live_waiters.fetch_sub(1);
  return reached;
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) Panic("negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

}  // namespace korvel
