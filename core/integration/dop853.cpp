#include "dop853.hpp"
