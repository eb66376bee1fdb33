#include "common/log/log.h"
#include <gtest/gtest.h>
TEST(Log, Smoke) { qirna::log::Info("connect status: ", 4); }
