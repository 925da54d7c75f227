#include "platform/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "platform/errors.h"

namespace pixtrim {
namespace {

std::atomic<bool> g_pending{false};
std::atomic<bool> g_stop{false};

extern "C" void OnSigint(int) { g_pending.store(true, std::memory_order_relaxed); }

}  // namespace

void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnSigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns at once
  sigaction(SIGINT, &action, nullptr);
  // A closed pipe must show as a failed write (EPIPE), not end the process
  // silently.
  signal(SIGPIPE, SIG_IGN);
  // Likewise a write past the file-size limit (ulimit -f) fails with EFBIG,
  // and that file is skipped, rather than the limit ending the whole run.
  signal(SIGXFSZ, SIG_IGN);
}

bool InterruptPending() { return g_pending.load(std::memory_order_relaxed); }

void CheckInterrupt() {
  if (g_pending.exchange(false, std::memory_order_relaxed)) throw EControlC();
}

bool StopRequested() {
  return g_pending.load(std::memory_order_relaxed) || g_stop.load(std::memory_order_relaxed);
}

void CheckStop() {
  if (StopRequested()) throw EControlC();
}

void RequestStop() { g_stop.store(true, std::memory_order_relaxed); }

void DieOfInterrupt() {
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
  std::_Exit(130);
}

}  // namespace pixtrim
