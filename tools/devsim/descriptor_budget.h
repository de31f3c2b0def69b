#pragma once
// How many connections a process may hold: the descriptor limit, which a
// process may raise only up to its hard limit, divided by what each
// connection costs.
#include <cstdint>

namespace tarnvale::devsim {

// Descriptors a process keeps for itself: standard streams, epoll sets,
// pipes to the other processes, a database connection.
inline constexpr std::uint64_t kReservedDescriptors = 64;

// Raises the soft limit to the hard one and returns what it now is.
std::uint64_t raiseDescriptorLimit();

// Devices one process can hold under `limit` descriptors.
int devicesPerProcess(std::uint64_t limit);

// Processes for `devices`: `requested` when it is enough (or, when 0, as few
// as fit); 0 when `requested` processes cannot hold them.
int processesFor(int devices, int requested, std::uint64_t limit);

}  // namespace tarnvale::devsim
