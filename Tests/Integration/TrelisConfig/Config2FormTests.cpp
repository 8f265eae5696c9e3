#include "ConfigFixture.h"
