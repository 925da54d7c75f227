// How many of the batch's worker threads are waiting for work. A file that
// decodes alone can then put an idle worker's core to use for a while and
// give it back, without the batch and the decoder knowing of each other.
#pragma once

namespace pixtrim {

class SpareCores {
 public:
  // The pool: a worker starts, or stops, waiting for work.
  static void WorkerIdle();
  static void WorkerBusy();

  // Takes the core of one idle worker, if any: true when taken. The count of
  // idle workers drops by one until GiveBack. If that worker takes work in
  // the meantime, the two share the core for a while: a borrower keeps a
  // core only for part of one file.
  static bool TryBorrow();
  static void GiveBack();

  // Idle workers not lent out (below zero while a worker and a borrower share
  // a core).
  static int Idle();
};

// A borrowed core, given back when the object goes.
class BorrowedCore {
 public:
  BorrowedCore() : held_(SpareCores::TryBorrow()) {}
  ~BorrowedCore() {
    if (held_) SpareCores::GiveBack();
  }
  BorrowedCore(const BorrowedCore&) = delete;
  BorrowedCore& operator=(const BorrowedCore&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

}  // namespace pixtrim
