/*
 * Lifts the process's descriptor limit, then converts the limit into devices per process and
 * processes per fleet, with 0 meaning that the devices do not fit.
 */
#include "devsim/descriptor_budget.h"

#include <sys/resource.h>

#include "devsim/mqtt_session.h"

namespace tarnvale::devsim {

std::uint64_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

int devicesPerProcess(std::uint64_t limit) {
  if (limit <= kReservedDescriptors) return 0;
  const std::uint64_t n = (limit - kReservedDescriptors) / kDescriptorsPerSession;
  return n > 1'000'000 ? 1'000'000 : static_cast<int>(n);
}

int processesFor(int devices, int requested, std::uint64_t limit) {
  const int per = devicesPerProcess(limit);
  if (per <= 0) return 0;
  // Rounds up so that a partly filled process still counts: at 100 per process, 250 devices need
  // (250 + 99) / 100 = 3.
  const int needed = (devices + per - 1) / per;
  if (requested == 0) return needed < 1 ? 1 : needed;
  return requested >= needed ? requested : 0;
}

}  // namespace tarnvale::devsim
