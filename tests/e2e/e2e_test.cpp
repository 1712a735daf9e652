// The end-to-end test program: one test per case of tests/e2e/cases/*.cases.
#include "e2e_config.h" // generated: E2E_SOURCE_DIR, E2E_PROGRAMS
#include "harness.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>

namespace e2e {

const std::map<std::string, std::string> &BuiltPrograms() {
    static const std::map<std::string, std::string> programs = [] {
        std::map<std::string, std::string> m;
        for (const char *entry : {E2E_PROGRAMS}) {
            std::string s = entry;
            size_t eq = s.find('=');
            if (eq != std::string::npos) m[s.substr(0, eq)] = s.substr(eq + 1);
        }
        return m;
    }();
    return programs;
}

std::string SourceDir() { return E2E_SOURCE_DIR; }
std::string E2eDir() { return SourceDir() + "/tests/e2e"; }

namespace {
std::unique_ptr<Suite> g_suite;
}

Suite &TheSuite() {
    if (!g_suite) g_suite = std::make_unique<Suite>(BuiltPrograms(), SourceDir());
    return *g_suite;
}

// How gtest shows a case when its test fails.
void PrintTo(const Case &c, std::ostream *os) { *os << c.file << ":" << c.line << " [" << c.name << "]"; }

namespace {

class SuiteEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (!g_suite) return;
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && !g_suite->Folder().empty()) {
            g_suite->Keep();
            std::fprintf(stderr, "e2e: a test failed; the case folders are kept in %s\n", g_suite->Folder().c_str());
        }
        g_suite.reset();
    }
};

// Every case of every case file. When a file is malformed, the only test is
// one that fails with the faults, so no case is skipped unnoticed.
std::vector<Case> AllCases() {
    std::vector<std::string> errors;
    std::vector<Case> cases = LoadCaseFolder(E2eDir() + "/cases", E2eDir(), SourceDir(), errors);
    if (errors.empty()) return cases;
    Case bad;
    bad.file = E2eDir() + "/cases";
    bad.name = "case files";
    bad.testName = "case_files_do_not_load";
    for (const std::string &e : errors) {
        bad.loadError += e + "\n";
        std::fprintf(stderr, "%s\n", e.c_str());
    }
    return {bad};
}

class E2E : public ::testing::TestWithParam<Case> {};

TEST_P(E2E, Case) {
    const Case &c = GetParam();
    if (!c.loadError.empty()) FAIL() << "malformed case files:\n" << c.loadError;
    CaseResult r = TheSuite().Run(c);
    if (!r.passed) ADD_FAILURE_AT(c.file.c_str(), r.failedLine) << r.report;
}

INSTANTIATE_TEST_SUITE_P(cases, E2E, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.testName; });

} // namespace
} // namespace e2e

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new e2e::SuiteEnvironment);
    return RUN_ALL_TESTS();
}
