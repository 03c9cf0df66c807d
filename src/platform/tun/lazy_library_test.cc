/*
 * Exercises lazy loading against a fake loader that counts opens, so the tests can tell a repeated
 * load from a cached one without a real library.
 */
#include "platform/tun/lazy_library.h"

#include <gtest/gtest.h>

#include "tests/support/fake_library_loader.h"

namespace korvel::platform::tun {
namespace {

using korvel::testing::FakeLibraryLoader;

TEST(LazyLibraryTest, AMissingLibraryNamesTheFileAndIsTriedAgainAtTheNextUse) {
  auto loader = std::make_shared<FakeLibraryLoader>();
  LazyLibrary library(loader, "wintun.dll");
  LazyProc create(library, "WintunCreateAdapter");

  auto missing = create.Find();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "Error loading wintun.dll DLL: Unable to load library: The specified module could not "
            "be found.");

  // The library turns up only after the first failure. The same LazyProc must now succeed, which
  // shows that neither it nor the library kept the error.
  loader->AddLibrary("wintun.dll", {"WintunCreateAdapter"});
  auto found = create.Find();
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // One failed open and one successful one.
  EXPECT_EQ(loader->Opens(), 2);
}

TEST(LazyLibraryTest, AMissingProcedureNamesTheProcedure) {
  auto loader = std::make_shared<FakeLibraryLoader>();
  loader->AddLibrary("wintun.dll", {"WintunOpenAdapter"});
  LazyLibrary library(loader, "wintun.dll");
  // The library holds a different procedure, so loading succeeds and the lookup is the step that
  // fails.
  LazyProc end(library, "WintunEndSession");
  auto r = end.Find();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "Error getting WintunEndSession address: The specified procedure could not be found.");
}

TEST(LazyLibraryTest, LoadsOnceAndRunsTheLoadHookOnce) {
  auto loader = std::make_shared<FakeLibraryLoader>();
  loader->AddLibrary("wintun.dll", {"WintunOpenAdapter", "WintunCloseAdapter", "WintunSetLogger"});
  int hooks = 0;
  LazyLibrary library(loader, "wintun.dll", [&](LibraryLoader& l, void* module) {
    ++hooks;
    // The module must already be usable for lookups while the hook runs.
    EXPECT_TRUE(l.FindProc(module, "WintunSetLogger").ok());
  });
  LazyProc open(library, "WintunOpenAdapter");
  LazyProc close(library, "WintunCloseAdapter");
  auto a = open.Find();
  auto b = close.Find();
  auto again = open.Find();
  ASSERT_TRUE(a.ok() && b.ok() && again.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *again);
  // Three Find calls need one open: the second procedure reuses the library's module, and the
  // third call returns its own cached address.
  EXPECT_EQ(loader->Opens(), 1);
  EXPECT_EQ(hooks, 1);
}

}  // namespace
}  // namespace korvel::platform::tun
