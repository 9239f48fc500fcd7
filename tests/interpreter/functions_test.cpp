// Package makers.
#include <gtest/gtest.h>

#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

TEST(Packages, ErrorPackCarriesStandardMessage) {
    package p = make_error_pack(E_PERM);
    EXPECT_EQ(p.kind, package::PACK_RAISE);
    EXPECT_EQ(p.u.raise.code.type, TYPE_ERR);
    EXPECT_EQ(p.u.raise.code.v.err, E_PERM);
    EXPECT_STREQ(p.u.raise.msg, "Permission denied");
    EXPECT_EQ(p.u.raise.value.type, TYPE_INT);
    free_str(p.u.raise.msg);
}

TEST(Packages, NotFoundPack) {
    package p = make_x_not_found_pack(E_VERBNF, "look", 12);
    EXPECT_STREQ(p.u.raise.msg, "Verb not found: #12:look()");
    Var v = p.u.raise.value;
    ASSERT_EQ(v.type, TYPE_LIST);
    EXPECT_EQ(list_length(v), 2);
    EXPECT_EQ(v.v.list[1].v.obj, 12);
    EXPECT_STREQ(v.v.list[2].v.str, "look");
    free_str(p.u.raise.msg);
    free_var(v);
}

TEST(Packages, ValueCallSuspendAbort) {
    EXPECT_EQ(no_var_pack().u.ret.v.num, 0);
    EXPECT_EQ(make_float_pack(2.5).u.ret.v.fnum, 2.5);
    package c = tail_call_pack();
    EXPECT_EQ(c.kind, package::PACK_CALL);
    EXPECT_EQ(c.u.call.pc, 0);
    EXPECT_EQ(c.u.call.data, nullptr);
    EXPECT_EQ(make_call_pack(3, &c).u.call.pc, 3);
    EXPECT_EQ(make_abort_pack(ABORT_TICKS).u.reason, ABORT_TICKS);
    EXPECT_EQ(make_suspend_pack(nullptr, nullptr).kind, package::PACK_SUSPEND);
}

} // namespace
