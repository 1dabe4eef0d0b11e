// The flag of the run each thread works for.
#include "base/stop.hpp"

namespace vornak::stop {

namespace {
constinit thread_local const Flag* t_current = nullptr;
}  // namespace

const Flag* current() noexcept { return t_current; }

Scope::Scope(const Flag* flag) noexcept : previous_(t_current) { t_current = flag; }

Scope::~Scope() { t_current = previous_; }

}  // namespace vornak::stop
