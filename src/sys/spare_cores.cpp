/*
 * Keeps one process-wide atomic count: waiting workers raise it, and a borrower lowers it only
 * while it is positive.
 */
#include "sys/spare_cores.h"

#include <atomic>

namespace pixtrim {
namespace {

std::atomic<int> g_idle{0};

}  // namespace

void SpareCores::WorkerIdle() { g_idle.fetch_add(1, std::memory_order_relaxed); }

void SpareCores::WorkerBusy() { g_idle.fetch_sub(1, std::memory_order_relaxed); }

bool SpareCores::TryBorrow() {
  int idle = g_idle.load(std::memory_order_relaxed);
  // A failed exchange reloads idle, so the count is tested again before each try.
  while (idle > 0)
    if (g_idle.compare_exchange_weak(idle, idle - 1, std::memory_order_relaxed)) return true;
  return false;
}

void SpareCores::GiveBack() { g_idle.fetch_add(1, std::memory_order_relaxed); }

int SpareCores::Idle() { return g_idle.load(std::memory_order_relaxed); }

}  // namespace pixtrim
