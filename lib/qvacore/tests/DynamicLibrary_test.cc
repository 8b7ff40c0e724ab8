#include "qvacore/DynamicLibrary.h"

#include <gtest/gtest.h>

namespace {

TEST(CDynamicLibrary, LoadLookUpAndRefuse) {
  EXPECT_EQ(QvaCore::CDynamicLibrary::CanonicalizeName("LuaScript"), "libLuaScript.so");

  QvaCore::CDynamicLibrary lib;
  ASSERT_TRUE(lib.Load(QV_DLTEST_LIB)) << lib.GetError();
  auto square = lib.GetFunction<int (*)(int)>("qv_dltest_square");
  ASSERT_NE(square, nullptr);
  EXPECT_EQ(square(12), 144);
  EXPECT_EQ(*static_cast<int*>(lib.GetSymbol("qv_dltest_value")), 4118);
  EXPECT_FALSE(lib.HasSymbol("qv_dltest_missing"));
  EXPECT_NE(lib.GetError().find("qv_dltest_missing"), std::string::npos) << lib.GetError();
  lib.Unload();
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_EQ(lib.GetSymbol("qv_dltest_square"), nullptr);

  // Immediate binding: the unresolved reference fails the load itself.
  QvaCore::CDynamicLibrary unresolved;
  EXPECT_FALSE(unresolved.Load(QV_DLTEST_UNRESOLVED_LIB));
  EXPECT_NE(unresolved.GetError().find("qv_dltest_nowhere"), std::string::npos) << unresolved.GetError();

  QvaCore::CDynamicLibrary missing("/nonexistent/libnothing.so");
  EXPECT_FALSE(missing.IsLoaded());
  EXPECT_FALSE(missing.GetError().empty());
}

}  // namespace
