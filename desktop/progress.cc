// progress.cc -- shows how far a long launch has come: one notification updated in place, and a
// line on standard error that rewrites itself when that is a terminal.
// SPDX-License-Identifier: MIT
//
// Implementation details: one thread, started before the launch's steps, looks at the unpacking's
// progress (unpack_progress) a few times a second and shows nothing during the first second, so
// that a launch that is over by then looks as it always did. The notification goes through
// notification_bus.h and waits for its id, which every update passes as replaces_id; that waiting
// happens on this thread, never on the launch's. Once a notification failed to appear (no bus,
// no service) the display stops asking for one.
#include "desktop/desktop.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "desktop/notification_bus.h"
#include "fileio/file_io.h"
#include "launch_state/launch_state.h"
#include "translations/translations.h"

namespace {

using Clock = std::chrono::steady_clock;

// A launch shorter than this shows nothing new; a user starts to wonder after about a second.
constexpr auto kQuietStart = std::chrono::seconds(1);
// How often the display looks; it updates only when the percentage changed, so at most four
// updates a second reach the notification server.
constexpr auto kTick = std::chrono::milliseconds(250);
// The progress notification expires by itself when no update comes for this long, so that a
// launch killed halfway leaves no bubble that claims forever to be at work. Until then an
// unchanged percentage is sent again every kRefresh to keep it.
constexpr std::int32_t kProgressExpireMs = 30000;
constexpr auto kRefresh = std::chrono::seconds(10);
// The ready notice is a confirmation, not news: it goes after a few seconds.
constexpr std::int32_t kReadyExpireMs = 4000;
// The longest wait for the server's answer to one update; a bus that takes longer is not kept
// busy with more.
constexpr int kNotifyDeadlineMs = 3000;
constexpr int kPercent = 100;

// Icon names of the freedesktop icon naming specification.
constexpr char kInstallIcon[] = "system-software-install";
constexpr char kReadyIcon[] = "dialog-information";

class ProgressDisplay {
 public:
  void Start() {
    started_ = Clock::now();
    address_ = session_bus_address();
    terminal_ = ::isatty(STDERR_FILENO) == 1;
    if (address_.empty() && !terminal_) return;  // nobody to show it to
    running_ = pthread_create(&thread_, nullptr, &ProgressDisplay::Main, this) == 0;
  }

  void End(int launch_result) {
    if (!running_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    pthread_join(thread_, nullptr);
    running_ = false;

    if (line_open_) {
      // The line ends with the launch; "100 %" only for a launch that got there.
      if (launch_result == 0) WriteLine(kPercent);
      WriteTerminal("\n");
      line_open_ = false;
    }
    const std::uint32_t id = launch_notification_id();
    if (launch_result != 0 || id == 0) return;  // a failure notice takes the id over
    // Ready, rather than closing the bubble: the progress just shown vanishing without a word
    // leaves the user to guess whether the install finished or broke off, and the bundle folder
    // that opens now may open behind other windows or on another workspace.
    Notification ready;
    ready.icon = kReadyIcon;
    ready.summary = localized("{product} is ready", {{"product", kProductName}});
    ready.body = localized("Its folder opens now.");
    ready.expire_ms = kReadyExpireMs;
    ready.replaces_id = id;
    // The launch runs no other thread any more, so the detached sender may fork.
    static_cast<void>(send_notification_detached(ready, address_));
    set_launch_notification_id(0);
  }

 private:
  static void* Main(void* self) {
    static_cast<ProgressDisplay*>(self)->Run();
    return nullptr;
  }

  void Run() {
    int shown = -1;  // the percentage on screen; -1: nothing yet
    Clock::time_point last_sent;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait_for(lock, kTick, [this] { return stopping_; });
      if (stopping_) return;
      const Clock::time_point now = Clock::now();
      if (now - started_ < kQuietStart) continue;
      const int percent = Percent(unpack_progress());
      const bool changed = percent > shown;  // never backwards
      if (!changed && now - last_sent < kRefresh) continue;
      if (changed) shown = percent;
      lock.unlock();
      if (changed) ShowOnTerminal(shown);
      if (asking_) Notify(shown);
      if (!asking_ && !terminal_) return;  // nobody left to show it to
      last_sent = now;
      lock.lock();
    }
  }

  static int Percent(const UnpackProgress& progress) {
    if (progress.total == 0) return 0;  // the payload is still being copied out
    if (progress.done >= progress.total) return kPercent;
    // done < total: no overflow for any archive below 2^57 bytes.
    return static_cast<int>(progress.done * kPercent / progress.total);
  }

  void ShowOnTerminal(int percent) {
    if (!terminal_) return;
    WriteLine(percent);
    line_open_ = percent < kPercent;
    // Nothing more comes once the archive is unpacked: the line ends at once, so that a line the
    // later steps print starts on a line of its own.
    if (!line_open_) WriteTerminal("\n");
  }

  // "\r" first: the line rewrites itself. A percentage never shrinks, so the new text covers the
  // old one.
  void WriteLine(int percent) {
    WriteTerminal("\r" + localized_for_terminal(
                             "Installing {product}: {percent} %",
                             {{"product", kProductName}, {"percent", std::to_string(percent)}}));
  }

  static void WriteTerminal(const std::string& text) {
    // Progress only: a terminal that cannot take it loses nothing the launch needs.
    static_cast<void>(write_all(STDERR_FILENO, text.data(), text.size()));
  }

  void Notify(int percent) {
    if (address_.empty()) {
      asking_ = false;
      return;
    }
    Notification progress;
    progress.icon = kInstallIcon;
    progress.summary = localized("Installing {product}", {{"product", kProductName}});
    progress.body = localized("{percent} %", {{"percent", std::to_string(percent)}});
    progress.value = percent;
    progress.expire_ms = kProgressExpireMs;
    progress.replaces_id = launch_notification_id();
    const std::uint32_t id = send_notification(progress, address_, kNotifyDeadlineMs);
    if (id != 0) {
      set_launch_notification_id(id);
    } else if (progress.replaces_id == 0) {
      asking_ = false;  // no service answers: no more processes for nothing
    }
  }

  Clock::time_point started_;
  std::string address_;
  bool terminal_ = false;
  bool running_ = false;
  bool asking_ = true;      // the display's thread's, until joined
  bool line_open_ = false;  // likewise
  pthread_t thread_{};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mutex_
};

ProgressDisplay& display() {
  static ProgressDisplay instance;
  return instance;
}

}  // namespace

void start_progress_display() { display().Start(); }

void end_progress_display(int launch_result) { display().End(launch_result); }
