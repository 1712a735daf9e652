// Compiling a source as the compiler does (a part at a time) beside the
// whole parse, which keeps every node: the library and the messages must be
// the same bytes.
#pragma once

#include "compile_helper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// The checks and code generation of a source through the whole parse,
// which keeps every node (the fuzz target's way): the messages and, when
// they pass, the library.
inline gstest::Compiled WholeParse(const std::string &source) {
    gstest::Compiled out;
    GSCompiler::MessageQueue queue;
    GSCompiler::CompilerContext context;
    context.root = new GSCompiler::GSUnitMemory(&context.symbols, &queue);
    GSCompiler::GSUnitMemory &unit = *context.root;
    unit.fileName = "t.gs";
    GSCompiler::SetCurrentUnit(&unit);
    out.result = GSCompiler::ParseUnitText(unit, source.data(), source.size());
    GSCompiler::SetCurrentUnit(nullptr);
    if (out.result == 0) {
        unit.sourceCrc = GSCompiler::UnitCrc(source.data(), source.size());
        unit.nameCrc = GSCompiler::UnitNameCrc("t.gs");
        GSCompiler::GSDependentSymbol *symbol =
            context.symbols.Make<GSCompiler::GSDependentSymbol>(context.symbols.CopyName("t.gs"));
        EXPECT_TRUE(context.symbols.InsertGlobal(symbol));
        symbol->sourceCrc = unit.sourceCrc;
        symbol->nameCrc = unit.nameCrc;
        symbol->index = context.unitCounter++;
        context.symbols.currentUnit = symbol;
        out.result = GSCompiler::CheckSemantics(unit, false);
        if (out.result == 0 && GSCompiler::GenerateCode(context))
            out.written = GSCompiler::WriteScriptLibrary(out.library, context, &queue, "t.gs");
    }
    while (const char *m = queue.Next()) out.messages.emplace_back(m);
    return out;
}

// The compile's library is the whole parse's, and its messages begin with
// the whole parse's (the build adds its closing line to the checks').
inline void ExpectWholeParsesOutput(const gstest::Compiled &compiled, const gstest::Compiled &whole, const std::string &label) {
    EXPECT_EQ(compiled.library, whole.library) << label;
    ASSERT_GE(compiled.messages.size(), whole.messages.size()) << label;
    EXPECT_EQ(std::vector<std::string>(compiled.messages.begin(),
                                       compiled.messages.begin() + std::ptrdiff_t(whole.messages.size())),
              whole.messages)
        << label;
}

// Compiles source both ways: the compile passes, and writes its library,
// as passes says, with the whole parse's output. Gives the whole parse.
inline gstest::Compiled ExpectCaseAsTheWholeParse(const std::string &source, bool passes) {
    gstest::Compiled whole = WholeParse(source);
    const gstest::Compiled compiled = gstest::Compile(source);
    EXPECT_EQ(compiled.result == 0, passes) << source << (compiled.messages.empty() ? "" : compiled.messages[0]);
    EXPECT_EQ(compiled.written, passes) << source;
    ExpectWholeParsesOutput(compiled, whole, source);
    return whole;
}

// A source that fails: the compile fails as the whole parse does, with
// its messages, and writes what it writes.
inline void ExpectFailsAsTheWholeParse(const std::string &source) {
    const gstest::Compiled whole = WholeParse(source);
    const gstest::Compiled compiled = gstest::Compile(source);
    EXPECT_NE(whole.result, 0) << source;
    EXPECT_EQ(compiled.result == 0, whole.result == 0) << source;
    EXPECT_EQ(compiled.written, whole.written) << source;
    ExpectWholeParsesOutput(compiled, whole, source);
}

// A source checked as the root unit (parsed, declared and checked; no
// code made yet), for a look at what stays in memory then.
struct Checked {
    GSCompiler::MessageQueue queue;
    GSCompiler::CompilerContext context;
    int result = -1;
};
inline std::unique_ptr<Checked> CheckOnly(const std::string &source) {
    auto out = std::make_unique<Checked>();
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("t.gs"), source);
    GSCompiler::IncludeList().clear();
    GSCompiler::IncludeList().push_back({dir.Path() + "/", ""});
    out->context.root = new GSCompiler::GSUnitMemory(&out->context.symbols, &out->queue);
    out->result = GSCompiler::CompilerContext::CompileUnit(out->context, "t.gs", *out->context.root, true);
    GSCompiler::IncludeList().clear();
    return out;
}
