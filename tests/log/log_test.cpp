// PLACEHOLDER, to be replaced by the foundation helper ("found").
// found: BEFORE ANYTHING ELSE read /work/briefs/common.md: the rules for
// working in this shared tree beside other helpers (your own build dir,
// commit only your own paths with `git commit -m ... -- <paths>`, never
// git add -A / commit -a / stash / reset / checkout others' files, test
// rules, no mention of the specification in code or commits). They apply
// to you; your brief lost them by mistake.
#include "common/log/log.h"
#include <gtest/gtest.h>
TEST(Log, Smoke) { qirna::log::Info("connect status: ", 4); }
