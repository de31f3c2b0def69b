/*
 * Keeps one subject per thread; each scope holds the one it replaced, so nested scopes must end in
 * reverse order.
 */
#include "logging/subject.h"

#include <utility>

namespace tarnvale::logging {
namespace {
thread_local Subject current;
}  // namespace

const Subject& currentSubject() { return current; }

SubjectScope::SubjectScope(std::string_view device, std::string_view topic)
    : previous_(std::exchange(current, Subject{std::string(device), std::string(topic)})) {}

SubjectScope::~SubjectScope() { current = std::move(previous_); }

}  // namespace tarnvale::logging
