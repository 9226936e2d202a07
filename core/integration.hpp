// Numerical propagation of one time interval: the options and request records
// shared by every integrator and the interface a dynamics model presents to
// them (integration/problem.hpp), the adaptive Dormand-Prince engine
// (integration/adaptive.hpp) and the propagation of a state together with its
// sensitivity matrix (integration/variational.hpp).
#pragma once

#include "integration/adaptive.hpp"
#include "integration/problem.hpp"
#include "integration/variational.hpp"
