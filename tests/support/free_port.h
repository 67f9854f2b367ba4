#pragma once

#include <set>

namespace marlune::test {

// A loopback port that is free right now and not among `taken`.
int freePort(const std::set<int>& taken = {});

} // namespace marlune::test
