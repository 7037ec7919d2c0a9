#pragma once
// Test files compiled into one program per tests/ folder (a "test batch",
// cmake/LumarisTests.cmake). The build includes this header ahead of every
// test file of a batch, so the test files keep their usual last line
// (QTEST_MAIN, QTEST_GUILESS_MAIN, QTEST_APPLESS_MAIN, LUMARIS_WINDOW_TEST_MAIN
// or LUMARIS_TEST_MAIN): here those lines register the test under its
// file's name instead of defining main(). The batch's main() runs the one
// test named on its command line, or by the name it was started under:
//
//     build/apps/lumaris/tst_preferences -v2     (a link to the batch program)
//     build/apps/lumaris/apps_lumaris_tests tst_preferences -v2

#include <QtTest/qtest.h>

namespace lumaris::testing {

using BatchedTestRun = int (*)(int argc, char **argv);

// Registers the test of the source file `file` (its name without folder and
// ending) at start-up; a second test of the same name stops the program.
bool registerBatchedTest(const char *file, BatchedTestRun run);

} // namespace lumaris::testing

// The body of Qt Test's own main, as a function of the batch.
#define LUMARIS_BATCHED_TEST(TestObject, ...)                                                                         \
    namespace {                                                                                                        \
    int runBatched##TestObject(int argc, char **argv)                                                                  \
    {                                                                                                                  \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                            \
        __VA_ARGS__                                                                                                    \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }                                                                                                                  \
    [[maybe_unused]] const bool registeredBatched##TestObject = lumaris::testing::registerBatchedTest(__FILE__, &runBatched##TestObject); \
    }

#undef QTEST_MAIN
#undef QTEST_GUILESS_MAIN
#undef QTEST_APPLESS_MAIN
#define QTEST_MAIN(TestObject) LUMARIS_BATCHED_TEST(TestObject, QTEST_MAIN_SETUP())
#define QTEST_GUILESS_MAIN(TestObject) LUMARIS_BATCHED_TEST(TestObject, QTEST_QAPP_SETUP(QCoreApplication))
#define QTEST_APPLESS_MAIN(TestObject) LUMARIS_BATCHED_TEST(TestObject)

// The window tests' main (window/window_harness.h), registered the same way.
#define LUMARIS_WINDOW_TEST_MAIN(TestClass, ...)                                                                       \
    namespace {                                                                                                        \
    int runBatched##TestClass(int argc, char **argv)                                                                   \
    {                                                                                                                  \
        return lumaris::testing::runWindowTests(argc, argv, [] { return new TestClass; } __VA_OPT__(, ) __VA_ARGS__);  \
    }                                                                                                                  \
    [[maybe_unused]] const bool registeredBatched##TestClass = lumaris::testing::registerBatchedTest(__FILE__, &runBatched##TestClass); \
    }

// A test's own main (test_support.h: LUMARIS_TEST_MAIN), registered the same way.
#define LUMARIS_TEST_MAIN(run)                                                                                         \
    namespace {                                                                                                        \
    [[maybe_unused]] const bool registeredBatched##run = lumaris::testing::registerBatchedTest(__FILE__, &run);       \
    }
