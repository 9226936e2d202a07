#include "integration.hpp"
