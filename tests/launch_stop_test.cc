// launch_stop_test.cc -- the signals that ask a launch to stop: caught, they only ask; at the end
// the launch ends by the signal that asked, as it would have without being caught. Each case runs
// in a child process of its own.
// SPDX-License-Identifier: MIT
#include <signal.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "launch_state/launch_state.h"

namespace {

// A caught signal asks the launch to stop and ends nothing by itself; end_by_stop_signal then
// ends the process by that signal.
TEST(LaunchStop, ACaughtSignalAsksAndEndsTheLaunchAtItsEnd) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          catch_stop_signals();
          ::raise(signal);
          if (stop_signal() != signal) ::_exit(1);
          end_by_stop_signal();
          ::_exit(2);  // not reached
        },
        testing::KilledBySignal(signal), "");
  }
}

// The first signal is the one that counts; a launch that no signal asked to stop goes on.
TEST(LaunchStop, TheFirstSignalCountsAndNoneEndsNothing) {
  EXPECT_EXIT(
      {
        catch_stop_signals();
        ::raise(SIGHUP);
        ::raise(SIGTERM);
        ::_exit(stop_signal() == SIGHUP ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        catch_stop_signals();
        end_by_stop_signal();
        ::_exit(stop_signal() == 0 ? 3 : 1);
      },
      testing::ExitedWithCode(3), "");
}

// A signal that the launch was started with ignored (nohup) stays ignored.
TEST(LaunchStop, AnIgnoredSignalStaysIgnored) {
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);
        catch_stop_signals();
        ::raise(SIGHUP);
        end_by_stop_signal();
        ::_exit(stop_signal() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
