// launch_stop.cc -- turns the signals that ask a process to end (a logout, kill, Ctrl+C) into a
// request that the launch's long steps see, so that they remove what they made before it ends.
// SPDX-License-Identifier: MIT
#include "launch_state/launch_state.h"

#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Written by the handler, on whatever thread took the signal; read by the steps.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free state");

void on_stop_signal(int signal) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

}  // namespace

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Restarted: the steps look at the request between their calls, so no call anywhere has to
  // expect EINTR. A second signal while the launch cleans up changes nothing.
  action.sa_flags = SA_RESTART;
  for (const int signal : kStopSignals) {
    struct sigaction old {};
    // A signal that the starting process ignored (nohup) stays ignored.
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    static_cast<void>(::sigaction(signal, &action, nullptr));
  }
}

int stop_signal() { return g_stop_signal.load(std::memory_order_relaxed); }

void end_by_stop_signal() {
  const int signal = stop_signal();
  if (signal == 0) return;
  // The lines printed so far still reach a file or pipe; the signal would drop its buffer.
  std::fflush(nullptr);
  // The status that the one who sent it expects: the process ended by that signal.
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
}
