/*
 * Keeps a per-thread chain of progress scopes: each scope becomes the innermost when built and
 * restores its outer one when destroyed, so scopes must end in reverse order.
 */
#include "host/Progress.h"

#include "host/Interrupt.h"

#include <algorithm>
#include <cmath>

namespace korvane::host {

namespace {
thread_local ProgressScope* innermost = nullptr;
}

ProgressScope::ProgressScope(ProgressFunction report) : report_(std::move(report)), outer_(innermost) {
    innermost = this;
}

ProgressScope::~ProgressScope() { innermost = outer_; }

ProgressPart::ProgressPart(double from, double to)
    : scope_([outer = innermost, from, to](double share) {
          // With from 0.5 and to 0.75, a reported share of 0.4 reaches the outer scope as 0.5 +
          // 0.4 × 0.25 = 0.6.
          if (outer && outer->report_) outer->report_(from + share * (to - from));
      }) {}

void reportProgress(double share) {
    // Long work reports often: where a signal is ending the run, it stops here.
    interrupt::parkIfStopping();
    if (!innermost || !innermost->report_ || std::isnan(share)) return;
    innermost->report_(std::clamp(share, 0.0, 1.0));
}

int gdalProgress(double share, const char*, void*) {
    reportProgress(share);
    return 1;
}

}  // namespace korvane::host
