#include "sys/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "base/errors.h"

namespace pixtrim {
namespace {

std::atomic<bool> g_pending{false};
std::atomic<bool> g_stop{false};
// SIGTERM or SIGHUP, whichever came first; 0 before either.
std::atomic<int> g_terminating{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

extern "C" void OnSigint(int) { g_pending.store(true, std::memory_order_relaxed); }

extern "C" void OnTermination(int signal) {
  int none = 0;
  g_terminating.compare_exchange_strong(none, signal, std::memory_order_relaxed);
  g_pending.store(true, std::memory_order_relaxed);
}

void Catch(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns at once
  sigaction(signal, &action, nullptr);
}

bool Ignored(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

[[noreturn]] void DieOf(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace

void InstallInterruptHandler() {
  Catch(SIGINT, OnSigint);
  // A run started with SIGHUP or SIGTERM ignored (nohup, a service manager)
  // asked to survive them: it does.
  for (int signal : {SIGTERM, SIGHUP})
    if (!Ignored(signal)) Catch(signal, OnTermination);
  // A closed pipe must show as a failed write (EPIPE), not end the process
  // silently.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a write past the file-size limit (ulimit -f) fails with EFBIG,
  // and that file is skipped, rather than the limit ending the whole run.
  std::signal(SIGXFSZ, SIG_IGN);
}

bool InterruptPending() { return g_pending.load(std::memory_order_relaxed); }

void CheckInterrupt() {
  if (g_pending.exchange(false, std::memory_order_relaxed)) throw EControlC();
}

bool StopRequested() { return g_pending.load(std::memory_order_relaxed) || g_stop.load(std::memory_order_relaxed); }

void CheckStop() {
  if (StopRequested()) throw EControlC();
}

void RequestStop() { g_stop.store(true, std::memory_order_relaxed); }

void DieOfInterrupt() { DieOf(SIGINT); }

void DieIfTerminated() {
  if (int signal = g_terminating.load(std::memory_order_relaxed)) DieOf(signal);
}

}  // namespace pixtrim
