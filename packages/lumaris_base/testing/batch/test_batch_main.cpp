// The main() of a test batch: runs the one test its command line names
// (test_batch.h says how tests register).

#include "test_batch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace lumaris::testing {
namespace {

std::map<std::string, BatchedTestRun> &batchedTests()
{
    static std::map<std::string, BatchedTestRun> tests;
    return tests;
}

// "dir/tst_name.cpp" and "dir/tst_name" both give "tst_name".
std::string testName(const char *path)
{
    std::string name(path);
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0)
        name.resize(name.size() - 4);
    return name;
}

} // namespace

bool registerBatchedTest(const char *file, BatchedTestRun run)
{
    const std::string name = testName(file);
    if (!batchedTests().emplace(name, run).second) {
        std::fprintf(stderr, "test batch: two tests are named %s\n", name.c_str());
        std::abort();
    }
    return true;
}

} // namespace lumaris::testing

int main(int argc, char **argv)
{
    using namespace lumaris::testing;
    const auto &tests = batchedTests();
    // Started under a test's own name (the link the build makes beside the batch).
    if (const auto found = tests.find(testName(argv[0])); found != tests.end())
        return found->second(argc, argv);
    if (argc >= 2) {
        if (const auto found = tests.find(argv[1]); found != tests.end()) {
            // The test sees itself started under its own name, beside the batch,
            // as when it was a program of its own: Qt names the application and
            // its folders after it.
            std::string self(argv[0]);
            const auto slash = self.find_last_of('/');
            self = (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + argv[1];
            std::vector<char *> args{self.data()};
            args.insert(args.end(), argv + 2, argv + argc);
            args.push_back(nullptr);
            return found->second(argc - 1, args.data());
        }
    }
    std::fprintf(stderr, "usage: %s <test> [Qt Test options]\ntests:", argv[0]);
    for (const auto &[name, run] : tests)
        std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return argc >= 2 ? 2 : 0;
}
