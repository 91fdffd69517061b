// Loading the library makes no platform call and writes no trace line; its
// marker answers 1. This test loads the library itself, so it is not linked
// against it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORPlatformFaults.h"

TEST(LibraryLoad, NoPlatformCallOrTraceLineAtLoad) {
  std::vector<QORTraceLine> lines;
  PLMCfgInTraceClass::SetActivated(true);
  PLMCfgInTraceClass::SetSink([&](const QORTraceLine& l) { lines.push_back(l); });
  QORPlatformFaults::Reset();

  void* library = dlopen(QOR_NAV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (int op = 0; op < static_cast<int>(QORPlatformOp::Count); ++op)
    EXPECT_EQ(QORPlatformFaults::Calls(static_cast<QORPlatformOp>(op)), 0) << "op " << op;
  EXPECT_TRUE(lines.empty());

  using Marker = int (*)();
  auto marker = reinterpret_cast<Marker>(dlsym(library, "VELMORANT_ZUB2_INTERNAL_QORCfgNavWebServices"));
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker(), 1);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(dlclose(library), 0);
  PLMCfgInTraceClass::SetSink(nullptr);
}
