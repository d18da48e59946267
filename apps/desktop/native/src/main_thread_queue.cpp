/*
 * Gathers posted jobs under a lock and runs them in batches from a GLib idle source; three posts
 * before a drain share one source.
 */
#include "main_thread_queue.hpp"

#include <glib.h>

namespace tavrix::desktop {

std::shared_ptr<MainThreadQueue> MainThreadQueue::create() {
  return std::shared_ptr<MainThreadQueue>(new MainThreadQueue());
}

void MainThreadQueue::post(std::function<void()> job) {
  const std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (scheduled_) return;
  scheduled_ = true;
  // The source holds the queue alive until it has run.
  auto* keep = new std::shared_ptr<MainThreadQueue>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainThreadQueue::drain), keep,
      [](gpointer data) { delete static_cast<std::shared_ptr<MainThreadQueue>*>(data); });
}

int MainThreadQueue::drain(void* self) {
  MainThreadQueue& queue = **static_cast<std::shared_ptr<MainThreadQueue>*>(self);
  std::deque<std::function<void()>> jobs;
  {
    const std::lock_guard lock(queue.mutex_);
    jobs.swap(queue.jobs_);
    // Cleared in the same locked step as the swap, so a later post schedules a new source. The
    // jobs run unlocked and may themselves post.
    queue.scheduled_ = false;
  }
  for (auto& job : jobs) job();
  return G_SOURCE_REMOVE;
}

}  // namespace tavrix::desktop
