// The script compiler beside `luac5.4 -o /dev/null`, on generated sources:
//
// - "70k": 100 classes of 70 functions with locals, loops, ifs, calls and
//   string constants (about 70,000 lines, 2.4 MB);
// - "200k": 208 classes of 60 functions with locals, loops, if/else, array
//   updates, a switch, string concatenation and calls (about 200,000
//   lines, 7 MB);
// - 80,000 small classes; one class of 32,768 functions; 20 classes of
//   60,000 member declarations (the shapes whose symbol lookups once made
//   compile time quadratic);
// - "shapes": one long function, string constants, initialised members, a
//   long switch, else-if chains, one long expression, a long switch in a
//   loop, the long expression as a condition, as an argument and in the
//   other places a chain stands (a loop's condition, an index and element,
//   a member assigned, a local's initialiser, two arguments, a mix of
//   "and", "or" and comparisons, a member's initialiser), classes
//   of an initialised member, small classes of a member a line, derived
//   classes, define members, initialisers that are expressions and joined
//   strings, classes of several functions, string defines, classes of
//   many small functions, long base lists, long parameter lists, a chain
//   of 5,000 includes,
//   5,000 includes of one source, a tree of includes, units that all
//   include one common unit, include names in another case, and includes
//   of larger units ("includes": only the shapes of includes; each also
//   beside Lua loading a Lua file a unit), and shapes of hand-written and
//   hostile sources ("written": only those): many locals, labels and
//   gotos, long strings, joins, deep parentheses and unary runs, nested
//   blocks, element updates, many methods, a long wait, waits and
//   switches nested to the nesting limit, many arguments,
//   comments, CRLF and tabs, one long line, long names, repeated strings
//   and a unit of many messages (which must fail);
//
// each beside a Lua file of the same shape and about the same size (global
// functions: Lua refuses more than 200 locals in one function). Then the
// scanner alone: 4 MB sources of one token (a block comment, a string, a
// line comment, an identifier) beside 4 MB of short lines.
//
// Every figure is one fresh process (this program run again with
// "--compile", or luac5.4): its CPU time (user + system, so the load of
// other processes does not count) and its peak resident memory, the best of
// three runs (the compiler and luac5.4 take turns). Without luac5.4 the
// baseline is skipped. The library the runs wrote must be, byte for byte,
// the one the whole parse (which keeps every node) makes in memory; the
// program ends with status 1 where it is not.
#include "child_run.h"
#include "gscompiler_written_shapes.h"
#include "gscompiler/Backend.h"
#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"

#include <algorithm>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {


// ---- The 70,000-line shape ----

std::string Script70k() {
    std::string s;
    for (int c = 0; c < 100; ++c) {
        s += Format("class C%d {\n  public int m;\n", c);
        for (int f = 0; f < 70; ++f)
            s += Format("  int f%d(int a, int b) {\n    int i; int r; string t;\n    r = 0;\n"
                        "    for (i = 0; i < a; i++) {\n      if (i %% 3 == 1) r = r + b; else r = r - m;\n    }\n"
                        "    t = \"name%d_%d\";\n    while (r > 100) r = r / 2;\n    return r + f%d(b, a);\n  }\n",
                        f, c, f, f > 0 ? f - 1 : 0);
        s += "};\n";
    }
    return s;
}

std::string Lua70k() {
    std::string s;
    for (int c = 0; c < 100; ++c) {
        s += Format("C%d_m = 0\n", c);
        for (int f = 0; f < 70; ++f)
            s += Format("function C%d_f%d(a, b)\n  local i, r, t\n  r = 0\n"
                        "  for i = 0, a - 1 do\n    if i %% 3 == 1 then r = r + b else r = r - C%d_m end\n  end\n"
                        "  t = \"name%d_%d\"\n  while r > 100 do r = r // 2 end\n  return r + C%d_f%d(b, a)\nend\n",
                        c, f, c, c, f, c, f > 0 ? f - 1 : 0);
    }
    return s;
}

// ---- The 200,000-line shape ----

constexpr int kClasses200k = 208;
constexpr int kFunctions200k = 60;

std::string Script200k() {
    std::string s;
    for (int c = 0; c < kClasses200k; ++c) {
        s += Format("class C%d {\n  public int m;\n", c);
        for (int f = 0; f < kFunctions200k; ++f) {
            s += Format("  int f%d(int a, int b) {\n"
                        "    int i; int r; int[] v; string t;\n"
                        "    r = 0; v = new int[8];\n"
                        "    for (i = 0; i < a; i++) {\n"
                        "      if (i %% 3 == 1) { r = r + b; } else { r = r - m; }\n"
                        "      v[i %% 8] = v[i %% 8] + i;\n"
                        "    }\n",
                        f);
            s += "    switch (r % 4) {\n"
                 "      case 0: r = r + 1; break;\n"
                 "      case 1: r = r * 2; break;\n"
                 "      default: r = r - 1; break;\n"
                 "    }\n";
            s += Format("    t = \"name\" + r + \"_%d_%d\";\n"
                        "    while (r > 100) r = r / 2;\n"
                        "    return r + f%d(b, a);\n"
                        "  }\n",
                        c, f, f > 0 ? f - 1 : 0);
        }
        s += "};\n";
    }
    return s;
}

std::string Lua200k() {
    std::string s;
    for (int c = 0; c < kClasses200k; ++c) {
        s += Format("C%d_m = 0\n\n", c);
        for (int f = 0; f < kFunctions200k; ++f) {
            s += Format("function C%d_f%d(a, b)\n"
                        "  local i, r, v, t, s\n"
                        "  r = 0; v = {0, 0, 0, 0, 0, 0, 0, 0}\n"
                        "  for i = 0, a - 1 do\n"
                        "    if i %% 3 == 1 then r = r + b else r = r - C%d_m end\n"
                        "    v[i %% 8 + 1] = v[i %% 8 + 1] + i\n"
                        "  end\n",
                        c, f, c);
            s += "  s = r % 4\n"
                 "  if s == 0 then r = r + 1\n"
                 "  elseif s == 1 then r = r * 2\n"
                 "  else r = r - 1\n"
                 "  end\n";
            s += Format("  t = \"name\" .. r .. \"_%d_%d\"\n"
                        "  while r > 100 do r = r // 2 end\n"
                        "  return r + C%d_f%d(b, a)\n"
                        "end\n",
                        c, f, c, f > 0 ? f - 1 : 0);
        }
    }
    return s;
}

// ---- Shapes of many symbols ----

// 80,000 small classes (about 4.1 MB), each a member and a function that
// uses it; Lua: a table of each name with its field and function.
constexpr int kManyClasses = 80000;

std::string ScriptManyClasses() {
    std::string s;
    for (int c = 0; c < kManyClasses; ++c)
        s += Format("class C%d {\n  public int m;\n  int f(int a) { return a + m; }\n};\n", c);
    return s;
}

std::string LuaManyClasses() {
    std::string s;
    for (int c = 0; c < kManyClasses; ++c) s += Format("C%d = { m = 0 }\nfunction C%d.f(a)\n  return a + C%d.m\nend\n", c, c, c);
    return s;
}

// One class of as many functions as it holds (32,768: a function's slot is
// a signed 16-bit value in the library), each calling the one before.
constexpr int kManyFunctions = 32768;

std::string ScriptManyFunctions() {
    std::string s = "class A {\n";
    for (int f = 0; f < kManyFunctions; ++f)
        s += Format("  int f%d(int a) { return f%d(a) + 1; }\n", f, f > 0 ? f - 1 : 0);
    return s + "};\n";
}

std::string LuaManyFunctions() {
    std::string s = "A = {}\n";
    for (int f = 0; f < kManyFunctions; ++f)
        s += Format("function A.f%d(a) return A.f%d(a) + 1 end\n", f, f > 0 ? f - 1 : 0);
    return s + "\n";
}

// Member declarations: 20 classes of 60,000 members each (a class holds at
// most 65,536), and a function of each class that uses a few.
constexpr int kMemberClasses = 20;
constexpr int kMembersPerClass = 60000;

std::string ScriptManyMembers() {
    std::string s;
    for (int c = 0; c < kMemberClasses; ++c) {
        s += Format("class C%d {\n", c);
        for (int m = 0; m < kMembersPerClass; ++m) s += Format("  int m%d;\n", m);
        s += "  int f() { return m0 + m59999; }\n};\n";
    }
    return s;
}

std::string LuaManyMembers() {
    std::string s;
    for (int c = 0; c < kMemberClasses; ++c) {
        s += Format("C%d = {}\n", c);
        for (int m = 0; m < kMembersPerClass; ++m) s += Format("C%d.m%d = 0\n", c, m);
        s += Format("function C%d.f() return C%d.m0 + C%d.m59999 end\n\n", c, c, c);
    }
    return s;
}

// ---- Further shapes ----
//
// Programs of other shapes, each beside Lua of the same shape: one long
// function, many string constants, members with initialisers, a long
// switch, classes of one initialised member, small classes of a member a
// line, derived classes, and a chain of includes.

std::string ScriptLongFunction() {
    std::string s = "class A {\n  int f(int x) {\n    int y;\n    y = 0;\n";
    for (int i = 0; i < 100000; ++i) s += Format("    y = y + x * %d - 1;\n", i % 97);
    return s + "    return y;\n  }\n};\n";
}

std::string LuaLongFunction() {
    std::string s = "function f(x)\n  local y\n  y = 0\n";
    for (int i = 0; i < 100000; ++i) s += Format("  y = y + x * %d - 1\n", i % 97);
    return s + "  return y\nend\n";
}

// 60,000 string constants (a library holds at most 65,536), 60 a function.
std::string ScriptStrings() {
    std::string s = "class A {\n";
    for (int f = 0; f < 1000; ++f) {
        s += Format("  string f%d() {\n    string s;\n", f);
        for (int i = 0; i < 60; ++i) s += Format("    s = \"text number %d of %d\";\n", i, f);
        s += "    return s;\n  }\n";
    }
    return s + "};\n";
}

std::string LuaStrings() {
    std::string s;
    for (int f = 0; f < 1000; ++f) {
        s += Format("function f%d()\n  local s\n", f);
        for (int i = 0; i < 60; ++i) s += Format("  s = \"text number %d of %d\"\n", i, f);
        s += "  return s\nend\n";
    }
    return s;
}

// 20 classes of 10,000 members, each with an initialiser.
std::string ScriptInitialisedMembers() {
    std::string s;
    for (int c = 0; c < 20; ++c) {
        s += Format("class C%d {\n", c);
        for (int m = 0; m < 10000; ++m) s += Format("  public int m%d = %d;\n", m, m);
        s += "};\n";
    }
    return s;
}

std::string LuaInitialisedMembers() {
    std::string s;
    for (int c = 0; c < 20; ++c) {
        s += Format("C%d = {}\n", c);
        for (int m = 0; m < 10000; ++m) s += Format("C%d.m%d = %d\n", c, m, m);
    }
    return s;
}

// One switch of 60,000 cases (at most 65,535); Lua: an if-elseif chain.
std::string ScriptLongSwitch() {
    std::string s = "class A {\n  int f(int x) {\n    int y;\n    switch (x) {\n";
    for (int i = 0; i < 60000; ++i) s += Format("    case %d: y = %d; break;\n", i, i * 3);
    return s + "    default: y = 0; break;\n    }\n    return y;\n  }\n};\n";
}

std::string LuaLongSwitch() {
    std::string s = "function f(x)\n  local y\n  if x == -1 then y = 0\n";
    for (int i = 0; i < 60000; ++i) s += Format("  elseif x == %d then y = %d\n", i, i * 3);
    return s + "  else y = 0 end\n  return y\nend\n";
}

// Else-if chains: 20 of 1,000 arms in one function (20,000 arms; the
// parser's stacks hold an arm in 6 of their 10,000 entries, so one chain
// stops near 1,660 arms); Lua: the same elseif chains.
std::string ScriptElseIfChains() {
    std::string s = "class A {\n  int f(int x) {\n    int y;\n    y = 0;\n";
    for (int c = 0; c < 20; ++c) {
        s += Format("    if (x == %d) y = %d;\n", c * 1000, c);
        for (int i = 1; i < 1000; ++i) s += Format("    else if (x == %d) y = y + %d;\n", c * 1000 + i, i);
        s += "    else y = y - 1;\n";
    }
    return s + "    return y;\n  }\n};\n";
}

std::string LuaElseIfChains() {
    std::string s = "function f(x)\n  local y\n  y = 0\n";
    for (int c = 0; c < 20; ++c) {
        s += Format("  if x == %d then y = %d\n", c * 1000, c);
        for (int i = 1; i < 1000; ++i) s += Format("  elseif x == %d then y = y + %d\n", c * 1000 + i, i);
        s += "  else y = y - 1 end\n";
    }
    return s + "  return y\nend\n";
}

// One expression of 100,000 terms (a sum, five terms a line), one
// statement; Lua: the same sum.
std::string ScriptLongExpression() {
    std::string s = "class A {\n  int f(int x) {\n    int y;\n    y = x";
    for (int i = 0; i < 100000; ++i) s += Format(i % 5 == 4 ? " + x * %d\n" : " + x * %d", i % 97);
    return s + ";\n    return y;\n  }\n};\n";
}

std::string LuaLongExpression() {
    std::string s = "function f(x)\n  local y\n  y = x";
    for (int i = 0; i < 100000; ++i) s += Format(i % 5 == 4 ? " + x * %d\n" : " + x * %d", i % 97);
    return s + "\n  return y\nend\n";
}

// One switch of 60,000 cases in the block of a loop (a switch that is no
// statement of the body's own block); Lua: an if-elseif chain in the loop.
std::string ScriptSwitchInLoop() {
    std::string s = "class A {\n  int f(int x) {\n    int y;\n    y = 0;\n    while (x > 0) {\n      switch (x) {\n";
    for (int i = 0; i < 60000; ++i) s += Format("      case %d: y = y + %d; break;\n", i, i * 3);
    return s + "      default: y = 0; break;\n      }\n      x = x - 1;\n    }\n    return y;\n  }\n};\n";
}

std::string LuaSwitchInLoop() {
    std::string s = "function f(x)\n  local y\n  y = 0\n  while x > 0 do\n    if x == -1 then y = 0\n";
    for (int i = 0; i < 60000; ++i) s += Format("    elseif x == %d then y = y + %d\n", i, i * 3);
    return s + "    else y = 0 end\n    x = x - 1\n  end\n  return y\nend\n";
}

// The switch of 60,000 cases in the block of an if, and in the block of
// an else; Lua: the if-elseif chain in the same if.
std::string SwitchCases() {
    std::string s = "      switch (x) {\n";
    for (int i = 0; i < 60000; ++i) s += Format("      case %d: y = y + %d; break;\n", i, i * 3);
    return s + "      default: y = 0; break;\n      }\n";
}

std::string LuaSwitchCases() {
    std::string s = "    if x == -1 then y = 0\n";
    for (int i = 0; i < 60000; ++i) s += Format("    elseif x == %d then y = y + %d\n", i, i * 3);
    return s + "    else y = 0 end\n";
}

std::string ScriptSwitchInIf() {
    return "class A {\n  int f(int x) {\n    int y;\n    y = 0;\n    if (x > 0) {\n" + SwitchCases() +
           "      x = x - 1;\n    }\n    return y;\n  }\n};\n";
}

std::string LuaSwitchInIf() {
    return "function f(x)\n  local y\n  y = 0\n  if x > 0 then\n" + LuaSwitchCases() + "    x = x - 1\n  end\n  return y\nend\n";
}

std::string ScriptSwitchInElse() {
    return "class A {\n  int f(int x) {\n    int y;\n    y = 0;\n    if (x < 0) y = 1;\n    else {\n" + SwitchCases() +
           "      x = x - 1;\n    }\n    return y;\n  }\n};\n";
}

std::string LuaSwitchInElse() {
    return "function f(x)\n  local y\n  y = 0\n  if x < 0 then y = 1\n  else\n" + LuaSwitchCases() +
           "    x = x - 1\n  end\n  return y\nend\n";
}

// The long function's 100,000 statements in the block of an if, of a
// while loop, and of a for loop in a while loop; Lua: the same.
std::string Statements(const char *indent) {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += Format("%sy = y + x * %d - 1;\n", indent, i % 97);
    return s;
}

std::string LuaStatements(const char *indent) {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += Format("%sy = y + x * %d - 1\n", indent, i % 97);
    return s;
}

std::string ScriptStatementsInIf() {
    return "class A {\n  int f(int x) {\n    int y;\n    y = 0;\n    if (x > 0) {\n" + Statements("      ") +
           "    }\n    return y;\n  }\n};\n";
}

std::string LuaStatementsInIf() {
    return "function f(x)\n  local y\n  y = 0\n  if x > 0 then\n" + LuaStatements("    ") + "  end\n  return y\nend\n";
}

std::string ScriptStatementsInWhile() {
    return "class A {\n  int f(int x) {\n    int y;\n    y = 0;\n    while (x > 0) {\n" + Statements("      ") +
           "      x = x - 1;\n    }\n    return y;\n  }\n};\n";
}

std::string LuaStatementsInWhile() {
    return "function f(x)\n  local y\n  y = 0\n  while x > 0 do\n" + LuaStatements("    ") +
           "    x = x - 1\n  end\n  return y\nend\n";
}

std::string ScriptStatementsInLoops() {
    return "class A {\n  int f(int x) {\n    int y, i;\n    y = 0;\n    while (x > 0) {\n      for (i = 0; i < x; i++) {\n" +
           Statements("        ") + "      }\n      x = x - 1;\n    }\n    return y;\n  }\n};\n";
}

// (Lua's numeric for holds no body this long: "control structure too
// long"; its while loop does.)
std::string LuaStatementsInLoops() {
    return "function f(x)\n  local y, i\n  y = 0\n  while x > 0 do\n    i = 0\n    while i < x do\n" + LuaStatements("      ") +
           "      i = i + 1\n    end\n    x = x - 1\n  end\n  return y\nend\n";
}

// The 100,000 statements in two on statements' blocks of a wait; Lua: in
// the two arms of an if.
std::string ScriptStatementsInHandlers() {
    std::string s = "class A {\n  int f(int x) {\n    int y;\n    y = 0;\n    wait() {\n";
    for (int h = 0; h < 2; ++h) {
        s += Format("    on \"Message\", \"%d\": {\n", h);
        for (int i = 0; i < 50000; ++i) s += Format("      y = y + x * %d - 1;\n", i % 97);
        s += "      break;\n    }\n";
    }
    return s + "    }\n    return y;\n  }\n};\n";
}

std::string LuaStatementsInHandlers() {
    std::string s = "function f(x)\n  local y\n  y = 0\n";
    for (int h = 0; h < 2; ++h) {
        s += Format(h == 0 ? "  if x == %d then\n" : "  elseif x == %d then\n", h);
        for (int i = 0; i < 50000; ++i) s += Format("    y = y + x * %d - 1\n", i % 97);
    }
    return s + "  end\n  return y\nend\n";
}

// The terms of the long expression (100,000, five a line).
std::string LongSum() {
    std::string s = "x";
    for (int i = 0; i < 100000; ++i) s += Format(i % 5 == 4 ? " + x * %d\n" : " + x * %d", i % 97);
    return s;
}

// The same sum as an if's condition, and as a call's argument.
std::string ScriptLongCondition() {
    return "class A {\n  int f(int x) {\n    int y;\n    y = 0;\n    if (" + LongSum() +
           " > 0) y = 1;\n    return y;\n  }\n};\n";
}

std::string LuaLongCondition() {
    return "function f(x)\n  local y\n  y = 0\n  if " + LongSum() + " > 0 then y = 1 end\n  return y\nend\n";
}

std::string ScriptLongArgument() {
    return "class A {\n  int g(int a) { return a; }\n  int f(int x) {\n    int y;\n    y = g(" + LongSum() +
           ");\n    return y;\n  }\n};\n";
}

std::string LuaLongArgument() {
    return "function g(a) return a end\nfunction f(x)\n  local y\n  y = g(" + LongSum() + ")\n  return y\nend\n";
}

// The same sum in the other places a chain stands: a loop's condition, an
// array's index and the element assigned, a member assigned, a local's
// initialiser, two arguments of one call (half the terms each), and a mix
// of "and", "or" and comparisons over arithmetic as an argument; Lua: the
// same places.
std::string ScriptLongWhile() {
    return "class A {\n  int f(int x) {\n    int y;\n    y = 0;\n    while (" + LongSum() +
           " > 0) x = x - 1;\n    return y;\n  }\n};\n";
}

std::string LuaLongWhile() {
    return "function f(x)\n  local y\n  y = 0\n  while " + LongSum() + " > 0 do x = x - 1 end\n  return y\nend\n";
}

// The terms of the sum, half of them.
std::string HalfSum() {
    std::string s = "x";
    for (int i = 0; i < 50000; ++i) s += Format(i % 5 == 4 ? " + x * %d\n" : " + x * %d", i % 97);
    return s;
}

std::string ScriptLongElement() {
    return "class A {\n  int[] a;\n  int f(int x) {\n    a[" + HalfSum() + "] = " + HalfSum() +
           ";\n    return a[x];\n  }\n};\n";
}

std::string LuaLongElement() {
    return "a = {}\nfunction f(x)\n  a[" + HalfSum() + "] = " + HalfSum() + "\n  return a[x]\nend\n";
}

std::string ScriptLongMember() {
    return "class B { public int v; };\nclass A {\n  B b;\n  int f(int x) {\n    b.v = " + LongSum() +
           ";\n    return b.v;\n  }\n};\n";
}

std::string LuaLongMember() {
    return "b = {}\nfunction f(x)\n  b.v = " + LongSum() + "\n  return b.v\nend\n";
}

std::string ScriptLongLocal() {
    return "class A {\n  int f(int x) {\n    int y = " + LongSum() + ";\n    return y;\n  }\n};\n";
}

std::string LuaLongLocal() { return "function f(x)\n  local y = " + LongSum() + "\n  return y\nend\n"; }

std::string ScriptTwoArguments() {
    return "class A {\n  int g(int a, int b) { return a + b; }\n  int f(int x) {\n    int y;\n    y = g(" +
           HalfSum() + ", " + HalfSum() + ");\n    return y;\n  }\n};\n";
}

std::string LuaTwoArguments() {
    return "function g(a, b) return a + b end\nfunction f(x)\n  local y\n  y = g(" + HalfSum() + ", " + HalfSum() +
           ")\n  return y\nend\n";
}

// 25,000 terms "x > k and x < k + x * 2", joined by "or", four a line.
std::string LogicMix(const char *andWord, const char *orWord) {
    std::string s;
    for (int i = 0; i < 25000; ++i)
        s += Format("%sx > %d %s x < %d + x * 2%s", i == 0 ? "" : orWord, i % 97, andWord, i % 89,
                    i % 4 == 3 ? "\n" : "");
    return s;
}

std::string ScriptLogicArgument() {
    return "class A {\n  bool g(bool a) { return a; }\n  bool f(int x) {\n    return g(" + LogicMix("and", " or ") +
           ");\n  }\n};\n";
}

std::string LuaLogicArgument() {
    return "function g(a) return a end\nfunction f(x)\n  return g(" + LogicMix("and", " or ") + ")\nend\n";
}

// The sum of a define's value as a member's initialiser; Lua: the same
// field.
std::string DefineSum() {
    std::string s = "K";
    for (int i = 0; i < 100000; ++i) s += Format(i % 5 == 4 ? " + K * %d\n" : " + K * %d", i % 97);
    return s;
}

std::string ScriptLongInitialiser() {
    return "class A {\n  define int K = 3;\n  public int m = " + DefineSum() + ";\n  int f() { return m; }\n};\n";
}

std::string LuaLongInitialiser() {
    return "K = 3\nA = {}\nA.m = " + DefineSum() + "\nfunction A.f() return A.m end\n";
}

// Defines whose initialisers are long chains: a sum of 100,000 terms
// over another define (five terms a line), the same over a float, over
// another class's define, and with parentheses and unary operators; a
// bool of 25,000 comparisons joined by "and" and "or"; a string joined
// from 100,000 empty strings; a sum of 20,000 defines declared behind it;
// and a chain of 20,000 defines, each using the one declared after it.
// Each is used by a member. Lua: the same expressions.
std::string Terms(const char *first, const char *term, int count, int perLine = 5) {
    std::string s = first;
    for (int i = 0; i < count; ++i) {
        s += Format(term, i % 97, i % 89);
        if (i % perLine == perLine - 1) s += "\n";
    }
    return s;
}

std::string DefineClass(const std::string &head, const char *type, const std::string &value) {
    return head + "class A {\n  define int K = 3;\n  define " + type + " D = " + value + ";\n  public " + type +
           " m = D;\n  " + type + " f() { return m; }\n};\n";
}

std::string LuaDefine(const std::string &head, const std::string &value) {
    return head + "K = 3\nD = " + value + "\nA = {}\nA.m = D\nfunction A.f() return A.m end\n";
}

std::string ScriptLongDefine() { return DefineClass("", "int", Terms("K", " + K * %d", 100000)); }
std::string LuaLongDefine() { return LuaDefine("", Terms("K", " + K * %d", 100000)); }

std::string ScriptFloatDefine() { return DefineClass("", "float", Terms("K", " + K * %d.5", 100000)); }
std::string LuaFloatDefine() { return LuaDefine("", Terms("K", " + K * %d.5", 100000)); }

std::string ScriptOtherClassDefine() {
    return DefineClass("static class B {\n  public define int K = 5;\n};\n", "int",
                       Terms("B.K", " + B.K * %d", 100000));
}
std::string LuaOtherClassDefine() { return LuaDefine("B = {}\nB.K = 5\n", Terms("B.K", " + B.K * %d", 100000)); }

std::string ScriptUnaryDefine() {
    return DefineClass("", "int", Terms("-K", " + (K * %d - ~K) * -(K + %d)", 40000, 2));
}
std::string LuaUnaryDefine() { return LuaDefine("", Terms("-K", " + (K * %d - ~K) * -(K + %d)", 40000, 2)); }

std::string ScriptBoolDefine() {
    return DefineClass("", "bool", Terms("K > 0", " or K > %d and K < %d + K * 2", 25000, 4));
}
std::string LuaBoolDefine() { return LuaDefine("", Terms("K > 0", " or K > %d and K < %d + K * 2", 25000, 4)); }

std::string ScriptStringDefine() { return DefineClass("", "string", Terms("\"text\"", " + \"\"", 100000, 10)); }
std::string LuaStringDefine() {
    // (Lua's ".." groups to the right, its parse recursing a level a
    // term: ten a statement.)
    std::string s = "K = 3\nD = \"text\"\n";
    for (int i = 0; i < 10000; ++i) s += "D = D .. \"\" .. \"\" .. \"\" .. \"\" .. \"\" .. \"\" .. \"\" .. \"\" .. \"\" .. \"\"\n";
    return s + "A = {}\nA.m = D\nfunction A.f() return A.m end\n";
}

// Member initialisers of the other types, long chains each: a float sum
// of 25,000 terms, a string joined from 25,000 texts, 10,000 comparisons
// joined by "and" and "or", 15,000 terms of parentheses and unary
// operators. Lua: the same fields.
std::string MemberValues(const char *join) {
    std::string s = "  public float f = " + Terms("K", " + K * %d.5", 25000) + ";\n";
    s += std::string("  public string s = \"t\"") + Terms("", join, 25000, 10) + ";\n";
    s += "  public bool b = " + Terms("K > 0", " or K > %d and K < %d + K * 2", 10000, 4) + ";\n";
    s += "  public int u = " + Terms("-K", " + (K * %d - ~K) * -(K + %d)", 15000, 2) + ";\n";
    return s;
}

std::string ScriptMemberTypes() {
    return "class A {\n  define int K = 3;\n" + MemberValues(" + \"x%d\"") + "  float g() { return f; }\n};\n";
}

std::string LuaMemberTypes() {
    // (Lua's ".." groups to the right, its parse recursing a level a
    // term: ten a statement.)
    std::string s = "K = 3\nA = {}\nA.f = " + Terms("K", " + K * %d.5", 25000) + "\nA.s = \"t\"\n";
    for (int i = 0; i < 2500; ++i) {
        s += "A.s = A.s";
        for (int j = 0; j < 10; ++j) s += Format(" .. \"x%d\"", (i * 10 + j) % 97);
        s += "\n";
    }
    s += "A.b = " + Terms("K > 0", " or K > %d and K < %d + K * 2", 10000, 4) + "\n";
    s += "A.u = " + Terms("-K", " + (K * %d - ~K) * -(K + %d)", 15000, 2) + "\n";
    return s + "function A.g() return A.f end\n";
}

// A member's string joined from 100,000 texts (ten a line), too long to
// fold: its code joins them at run time. Lua: ten ".." a statement.
std::string ScriptStringMember() {
    return "class A {\n  public string s = \"t\"" + Terms("", " + \"x%d\"", 100000, 10) +
           ";\n  string g() { return s; }\n};\n";
}

std::string LuaStringMember() {
    std::string s = "A = {}\nA.s = \"t\"\n";
    for (int i = 0; i < 10000; ++i) {
        s += "A.s = A.s";
        for (int j = 0; j < 10; ++j) s += Format(" .. \"x%d\"", (i * 10 + j) % 97);
        s += "\n";
    }
    return s + "function A.g() return A.s end\n";
}

std::string ScriptLaterDefines() {
    std::string s = "class A {\n  define int D = K0";
    for (int i = 1; i < 20000; ++i) s += Format(i % 5 == 4 ? " + K%d\n" : " + K%d", i);
    s += ";\n";
    for (int i = 0; i < 20000; ++i) s += Format("  define int K%d = %d;\n", i, i % 97);
    return s + "  public int m = D;\n  int f() { return m; }\n};\n";
}
std::string LuaLaterDefines() {
    std::string s = "D = K0";
    for (int i = 1; i < 20000; ++i) s += Format(i % 5 == 4 ? " + K%d\n" : " + K%d", i);
    s += "\n";
    for (int i = 0; i < 20000; ++i) s += Format("K%d = %d\n", i, i % 97);
    return s + "A = {}\nA.m = D\nfunction A.f() return A.m end\n";
}

std::string ScriptDefineChain() {
    std::string s = "class A {\n";
    for (int i = 0; i < 20000; ++i) s += Format("  define int K%d = K%d + %d;\n", i, i + 1, i % 97);
    return s + "  define int K20000 = 1;\n  public int m = K0;\n  int f() { return m; }\n};\n";
}
std::string LuaDefineChain() {
    // (Lua reads its globals at run time: the same chain of sums.)
    std::string s = "K20000 = 1\n";
    for (int i = 20000; i-- > 0;) s += Format("K%d = K%d + %d\n", i, i + 1, i % 97);
    return s + "A = {}\nA.m = K0\nfunction A.f() return A.m end\n";
}

// 60,000 classes of one initialised member.
std::string ScriptInitialisedClasses() {
    std::string s;
    for (int c = 0; c < 60000; ++c) s += Format("class C%d { public int m = %d; };\n", c, c);
    return s;
}

std::string LuaInitialisedClasses() {
    std::string s;
    for (int c = 0; c < 60000; ++c) s += Format("C%d = { m = %d }\n", c, c);
    return s;
}

// 50,000 classes of three members, a declaration a line.
std::string ScriptMemberLines() {
    std::string s;
    for (int c = 0; c < 50000; ++c) s += Format("class C%d {\n  public int a;\n  public int b;\n  public float c;\n};\n", c);
    return s;
}

std::string LuaMemberLines() {
    std::string s;
    for (int c = 0; c < 50000; ++c) s += Format("C%d = {\n  a = 0,\n  b = 0,\n  c = 0.0\n}\n", c);
    return s;
}

// 50,000 classes derived from one base, each with a function of its own.
std::string ScriptDerived() {
    std::string s = "class B {\n  public int m;\n  int f(int a) { return a + m; }\n};\n";
    for (int c = 0; c < 50000; ++c) s += Format("class D%d isclass B {\n  int g(int a) { return f(a) + %d; }\n};\n", c, c);
    return s;
}

std::string LuaDerived() {
    std::string s = "B = { m = 0 }\nfunction B.f(a) return a + B.m end\n";
    for (int c = 0; c < 50000; ++c)
        s += Format("D%d = setmetatable({}, { __index = B })\nfunction D%d.g(a) return B.f(a) + %d end\n", c, c, c);
    return s;
}

// 40 chains of 250 classes, each deriving from the one before (within the
// limit of 256 levels), each with a member and a function; Lua: each table
// takes its fields from the one before through its metatable.
std::string ScriptDeepChains() {
    std::string s;
    for (int c = 0; c < 40; ++c)
        for (int d = 0; d < 250; ++d) {
            s += Format("class K%d_%d", c, d);
            if (d > 0) s += Format(" isclass K%d_%d", c, d - 1);
            s += Format(" {\n  public int m%d;\n  int f%d(int a) { return a + m%d; }\n};\n", d, d, d);
        }
    return s;
}

std::string LuaDeepChains() {
    std::string s;
    for (int c = 0; c < 40; ++c)
        for (int d = 0; d < 250; ++d) {
            if (d == 0)
                s += Format("K%d_%d = { m%d = 0 }\n", c, d, d);
            else
                s += Format("K%d_%d = setmetatable({ m%d = 0 }, { __index = K%d_%d })\n", c, d, d, c, d - 1);
            s += Format("function K%d_%d.f%d(a) return a + K%d_%d.m%d end\n", c, d, d, c, d, d);
        }
    return s;
}

// 20,000 classes of eight members with long names, a member a line;
// Lua: the same fields.
std::string ScriptLongMemberNames() {
    std::string s;
    for (int c = 0; c < 20000; ++c) {
        s += Format("class SomeLongerClassName%d {\n", c);
        for (int m = 0; m < 8; ++m) s += Format("  public int memberVariableNumber%d;\n", m);
        s += "};\n";
    }
    return s;
}

std::string LuaLongMemberNames() {
    std::string s;
    for (int c = 0; c < 20000; ++c) {
        s += Format("SomeLongerClassName%d = {\n", c);
        for (int m = 0; m < 8; ++m) s += Format("  memberVariableNumber%d = 0,\n", m);
        s += "}\n";
    }
    return s;
}

// 5,000 classes of 20 functions of no parameter and one member; Lua: the
// same functions.
std::string ScriptTinyFunctions() {
    std::string s;
    for (int c = 0; c < 5000; ++c) {
        s += Format("class G%d {\n  public int m;\n", c);
        for (int k = 0; k < 20; ++k) s += Format("  int f%d() { return %d; }\n", k, k);
        s += "};\n";
    }
    return s;
}

std::string LuaTinyFunctions() {
    std::string s;
    for (int c = 0; c < 5000; ++c) {
        s += Format("G%d = { m = 0 }\n", c);
        for (int k = 0; k < 20; ++k) s += Format("function G%d.f%d() return %d end\n", c, k, k);
    }
    return s;
}

// 20 classes of 10,000 define members, and a function of each that uses
// two of them; Lua: the same fields.
std::string ScriptDefines() {
    std::string s;
    for (int c = 0; c < 20; ++c) {
        s += Format("class C%d {\n", c);
        for (int m = 0; m < 10000; ++m) s += Format("  public define int K%d = %d;\n", m, m);
        s += "  int f() { return K0 + K9999; }\n};\n";
    }
    return s;
}

std::string LuaDefines() {
    std::string s;
    for (int c = 0; c < 20; ++c) {
        s += Format("C%d = {}\n", c);
        for (int m = 0; m < 10000; ++m) s += Format("C%d.K%d = %d\n", c, m, m);
        s += Format("function C%d.f() return C%d.K0 + C%d.K9999 end\n", c, c, c);
    }
    return s;
}

// 20 classes of 10,000 members whose initialisers are expressions (over a
// define) and joined strings, a line each; Lua: the same expressions.
std::string ScriptExpressionInitialisers() {
    std::string s;
    for (int c = 0; c < 20; ++c) {
        s += Format("class C%d {\n  define int K = %d;\n", c, c);
        for (int m = 0; m < 5000; ++m) {
            s += Format("  public int e%d = (%d + K) * 3 - (%d << 2);\n", m, m, m % 7);
            s += Format("  public string s%d = \"member \" + %d + \" text\";\n", m, m);
        }
        s += "};\n";
    }
    return s;
}

std::string LuaExpressionInitialisers() {
    std::string s;
    for (int c = 0; c < 20; ++c) {
        s += Format("C%d = { K = %d }\n", c, c);
        for (int m = 0; m < 5000; ++m) {
            s += Format("C%d.e%d = (%d + C%d.K) * 3 - (%d << 2)\n", c, m, m, c, m % 7);
            s += Format("C%d.s%d = \"member \" .. %d .. \" text\"\n", c, m, m);
        }
    }
    return s;
}

// 20,000 classes of five small functions each.
std::string ScriptClassFunctions() {
    std::string s;
    for (int c = 0; c < 20000; ++c) {
        s += Format("class C%d {\n  public int m = %d;\n", c, c);
        for (int f = 0; f < 5; ++f) s += Format("  int f%d(int a) { return a * %d + m; }\n", f, f + 1);
        s += "};\n";
    }
    return s;
}

std::string LuaClassFunctions() {
    std::string s;
    for (int c = 0; c < 20000; ++c) {
        s += Format("C%d = { m = %d }\n", c, c);
        for (int f = 0; f < 5; ++f) s += Format("function C%d.f%d(a) return a * %d + C%d.m end\n", c, f, f + 1, c);
    }
    return s;
}

// 20 classes of 5,000 string defines and a function of each that joins
// two of them; Lua: the same fields.
std::string ScriptStringDefines() {
    std::string s;
    for (int c = 0; c < 20; ++c) {
        s += Format("class S%d {\n", c);
        for (int m = 0; m < 5000; ++m) s += Format("  public define string T%d = \"text number %d\";\n", m, m);
        s += "  string f() { return T0 + T4999; }\n};\n";
    }
    return s;
}

std::string LuaStringDefines() {
    std::string s;
    for (int c = 0; c < 20; ++c) {
        s += Format("S%d = {}\n", c);
        for (int m = 0; m < 5000; ++m) s += Format("S%d.T%d = \"text number %d\"\n", c, m, m);
        s += Format("function S%d.f() return S%d.T0 .. S%d.T4999 end\n", c, c, c);
    }
    return s;
}

// 2,000 classes of 50 small functions, one a line.
std::string ScriptManySmallFunctions() {
    std::string s;
    for (int c = 0; c < 2000; ++c) {
        s += Format("class F%d {\n", c);
        for (int f = 0; f < 50; ++f) s += Format("  int f%d(int a) { return a + %d; }\n", f, f);
        s += "};\n";
    }
    return s;
}

std::string LuaManySmallFunctions() {
    std::string s;
    for (int c = 0; c < 2000; ++c) {
        s += Format("F%d = {}\n", c);
        for (int f = 0; f < 50; ++f) s += Format("function F%d.f%d(a) return a + %d end\n", c, f, f);
    }
    return s;
}

// 100 base classes of a member and a function, and 5,000 classes that each
// name 20 of them in their base list; Lua: each class's table with a
// metatable over the first of its bases.
std::string ScriptLongBaseLists() {
    std::string s;
    for (int b = 0; b < 100; ++b)
        s += Format("class B%d {\n  public int m%d;\n  int g%d(int a) { return a + m%d; }\n};\n", b, b, b, b);
    for (int c = 0; c < 5000; ++c) {
        s += Format("class D%d isclass B%d", c, c % 100);
        for (int k = 1; k < 20; ++k) s += Format(", B%d", (c + k * 3) % 100);
        s += Format(" {\n  int f(int a) { return g%d(a) + %d; }\n};\n", c % 100, c);
    }
    return s;
}

std::string LuaLongBaseLists() {
    std::string s;
    for (int b = 0; b < 100; ++b) s += Format("B%d = { m%d = 0 }\nfunction B%d.g%d(a) return a + B%d.m%d end\n", b, b, b, b, b, b);
    for (int c = 0; c < 5000; ++c) {
        s += Format("D%d = setmetatable({}, { __index = B%d, bases = { B%d", c, c % 100, c % 100);
        for (int k = 1; k < 20; ++k) s += Format(", B%d", (c + k * 3) % 100);
        s += Format(" } })\nfunction D%d.f(a) return B%d.g%d(a) + %d end\n", c, c % 100, c % 100, c);
    }
    return s;
}

// 50 classes of 100 functions of 50 parameters each, a parameter a line.
std::string ScriptLongParameterLists() {
    std::string s;
    for (int c = 0; c < 50; ++c) {
        s += Format("class P%d {\n", c);
        for (int f = 0; f < 100; ++f) {
            s += Format("  int f%d(int p0", f);
            for (int p = 1; p < 50; ++p) s += Format(",\n         int p%d", p);
            s += ") {\n    return p0 + p49;\n  }\n";
        }
        s += "};\n";
    }
    return s;
}

std::string LuaLongParameterLists() {
    std::string s;
    for (int c = 0; c < 50; ++c) {
        s += Format("P%d = {}\n", c);
        for (int f = 0; f < 100; ++f) {
            s += Format("function P%d.f%d(p0", c, f);
            for (int p = 1; p < 50; ++p) s += Format(",\n         p%d", p);
            s += ")\n  return p0 + p49\nend\n";
        }
    }
    return s;
}

// A chain of 5,000 includes: u0.gs includes u1.gs, and so on; Lua: the
// same functions in one file.
constexpr int kIncludes = 5000;

std::string IncludeUnit(int i) {
    std::string s;
    if (i + 1 < kIncludes) s += Format("include \"u%d.gs\"\n", i + 1);
    return s + Format("class C%d {\n  int f(int a) { return a + %d; }\n};\n", i, i);
}

std::string LuaIncludes() {
    std::string s;
    for (int i = 0; i < kIncludes; ++i) s += Format("C%d = {}\nfunction C%d.f(a)\n  return a + %d\nend\n", i, i, i);
    return s;
}

// Further shapes of includes, each of 5,000 units of a class and a
// function (but the larger units) and beside the same Lua file:
//
// - a tree: unit i includes units 2i+1 and 2i+2;
// - 5,000 units that each include one common unit beside their class;
// - the 5,000 includes of one source with the names in capitals (the
//   files' names are lower case: each is found ignoring case);
// - 50 units of 100 functions each, included by one source.
struct IncludeShape {
    std::string root;
    std::vector<std::pair<std::string, std::string>> files;
};

std::string UnitClass(int i) { return Format("class C%d {\n  int f(int a) { return a + %d; }\n};\n", i, i); }

IncludeShape IncludeTree() {
    IncludeShape shape;
    const auto unit = [](int i) {
        std::string s;
        for (int child = 2 * i + 1; child <= 2 * i + 2; ++child)
            if (child < kIncludes) s += Format("include \"t%d.gs\"\n", child);
        return s + UnitClass(i);
    };
    shape.root = unit(0);
    for (int i = 1; i < kIncludes; ++i) shape.files.emplace_back(Format("t%d.gs", i), unit(i));
    return shape;
}

IncludeShape IncludesOfCommon() {
    IncludeShape shape;
    for (int i = 1; i < kIncludes; ++i) shape.root += Format("include \"w%d.gs\"\n", i);
    shape.root += "include \"common.gs\"\n" + UnitClass(0);
    shape.files.emplace_back("common.gs", "class Common {\n  int g(int a) { return a; }\n};\n");
    for (int i = 1; i < kIncludes; ++i)
        shape.files.emplace_back(Format("w%d.gs", i), "include \"common.gs\"\n" + UnitClass(i));
    return shape;
}

IncludeShape IncludesInCapitals() {
    IncludeShape shape;
    for (int i = 1; i < kIncludes; ++i) shape.root += Format("include \"X%d.GS\"\n", i);
    shape.root += UnitClass(0);
    for (int i = 1; i < kIncludes; ++i) shape.files.emplace_back(Format("x%d.gs", i), UnitClass(i));
    return shape;
}

constexpr int kLargeUnits = 50;
constexpr int kLargeUnitFunctions = 100;

std::string LargeUnit(int u) {
    std::string s = Format("class L%d {\n", u);
    for (int f = 0; f < kLargeUnitFunctions; ++f)
        s += Format("  int f%d(int a) {\n    int b;\n    b = a * %d;\n    return b + f%d(a - 1);\n  }\n", f, f,
                    f > 0 ? f - 1 : 0);
    return s + "};\n";
}

IncludeShape LargeUnits() {
    IncludeShape shape;
    for (int u = 1; u < kLargeUnits; ++u) shape.root += Format("include \"big%d.gs\"\n", u);
    shape.root += LargeUnit(0);
    for (int u = 1; u < kLargeUnits; ++u) shape.files.emplace_back(Format("big%d.gs", u), LargeUnit(u));
    return shape;
}

std::string LuaLargeUnits() {
    std::string s;
    for (int u = 0; u < kLargeUnits; ++u) {
        s += Format("L%d = {}\n", u);
        for (int f = 0; f < kLargeUnitFunctions; ++f)
            s += Format("function L%d.f%d(a)\n  local b\n  b = a * %d\n  return b + L%d.f%d(a - 1)\nend\n", u, f, f, u,
                        f > 0 ? f - 1 : 0);
    }
    return s;
}

// ---- Scanner shapes: 4 MB ----

constexpr size_t kScanBytes = 4u << 20;

std::string OneToken(const char *before, char fill, const char *after) {
    return std::string(before) + std::string(kScanBytes, fill) + after;
}

// 4 MB of short statement lines in function bodies (20,000 lines each).
std::string ShortLines() {
    std::string s = "class A {\n";
    int f = 0;
    while (s.size() < kScanBytes) {
        s += Format("  void f%d(int x) {\n", f++);
        for (int i = 0; i < 20000 && s.size() < kScanBytes; ++i) s += "    x = x + 1; // n\n";
        s += "  }\n";
    }
    return s + "};\n";
}

// 4 MB of short comment lines.
std::string ShortComments() {
    std::string s = "class A {\n";
    while (s.size() < kScanBytes) s += "  /* a comment */ // and another\n";
    return s + "};\n";
}

// The Lua of each unit of the include shapes, a file each (the units
// of 5,000 and the common unit's, or the larger units').
std::string LuaUnitClass(int i) { return Format("C%d = {}\nfunction C%d.f(a)\n  return a + %d\nend\n", i, i, i); }

std::vector<std::string> LuaUnits(bool common) {
    std::vector<std::string> units;
    for (int i = 0; i < kIncludes; ++i) units.push_back(LuaUnitClass(i));
    if (common) units.push_back("Common = {}\nfunction Common.g(a)\n  return a\nend\n");
    return units;
}

std::vector<std::string> LuaLargeUnitFiles() {
    std::vector<std::string> units;
    for (int u = 0; u < kLargeUnits; ++u) {
        std::string s = Format("L%d = {}\n", u);
        for (int f = 0; f < kLargeUnitFunctions; ++f)
            s += Format("function L%d.f%d(a)\n  local b\n  b = a * %d\n  return b + L%d.f%d(a - 1)\nend\n", u, f, f, u,
                        f > 0 ? f - 1 : 0);
        units.push_back(s);
    }
    return units;
}

size_t Lines(const std::string &s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

// ---- Runs ----

struct Run {
    bool ok = false;
    double cpu = 0;  // seconds, user + system
    long peakKiB = 0;
};

// Runs argv as a fresh process; its CPU time and peak resident memory.
Run Spawn(const std::vector<std::string> &args) {
    const bench::ChildUsage usage = bench::RunChild(args);
    Run r;
    r.ok = usage.status == 0;
    r.cpu = usage.cpu;
    r.peakKiB = usage.maxKb;
    return r;
}

Run Best(const std::vector<std::string> &args, int times = 3) {
    Run best;
    for (int i = 0; i < times; ++i) {
        const Run r = Spawn(args);
        if (!r.ok) return r;
        if (!best.ok || r.cpu < best.cpu) best.cpu = r.cpu;
        best.peakKiB = std::max(best.peakKiB, r.peakKiB);
        best.ok = true;
    }
    return best;
}

std::string self;

int CompileChild(const char *source, const char *folder) {
    GSCompiler::MessageQueue queue;
    const int result = GSCompiler::CompileScriptFile(source, folder, {}, &queue);
    if (result != 0)
        while (const char *m = queue.Next()) std::fprintf(stderr, "%s\n", m);
    return result == 0 ? 0 : 1;
}

// A compile that must fail: 0 when it did, with at least one message
// (the messages are drained as a caller would, without printing them).
int FailingChild(const char *source, const char *folder) {
    GSCompiler::MessageQueue queue;
    const int result = GSCompiler::CompileScriptFile(source, folder, {}, &queue);
    size_t messages = 0;
    while (queue.Next()) ++messages;
    return result != 0 && messages > 0 ? 0 : 1;
}

// The library of a source through the whole parse, which keeps every
// node (no body dropped, no class's nodes let go), in memory: what the
// compiler's own way must write byte for byte. Empty when it fails.
std::vector<uint8_t> WholeParseLibrary(const std::string &path, const std::string &text) {
    using namespace GSCompiler;
    std::vector<uint8_t> library;
    MessageQueue queue;
    CompilerContext context;
    context.root = new GSUnitMemory(&context.symbols, &queue);
    GSUnitMemory &unit = *context.root;
    const std::string name = std::filesystem::path(path).filename().string();
    unit.fileName = name.c_str();
    SetCurrentUnit(&unit);
    const int parsed = ParseUnitText(unit, text.data(), text.size());
    SetCurrentUnit(nullptr);
    if (parsed != 0) return library;
    unit.sourceCrc = UnitCrc(text.data(), text.size());
    unit.nameCrc = UnitNameCrc(name.c_str());
    GSDependentSymbol *symbol = context.symbols.Make<GSDependentSymbol>(context.symbols.CopyName(name.c_str()));
    if (!context.symbols.InsertGlobal(symbol)) return library;
    symbol->sourceCrc = unit.sourceCrc;
    symbol->nameCrc = unit.nameCrc;
    symbol->index = context.unitCounter++;
    context.symbols.currentUnit = symbol;
    if (CheckSemantics(unit, false) != 0 || !GenerateCode(context) ||
        !WriteScriptLibrary(library, context, &queue, path.c_str()))
        library.clear();
    return library;
}

// A child's work: whether the library at libraryPath is, byte for byte,
// the whole parse's of the source at sourcePath (in a process of its own,
// so that the memory it takes is no part of the runs measured after it).
bool WholeParseMatches(const char *sourcePath, const char *libraryPath) {
    std::ifstream source(sourcePath, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()};
    std::ifstream library(libraryPath, std::ios::binary);
    const std::vector<uint8_t> written{std::istreambuf_iterator<char>(library), std::istreambuf_iterator<char>()};
    const std::vector<uint8_t> whole = WholeParseLibrary(sourcePath, text);
    return !whole.empty() && written == whole;
}

bool sameOutput = true; // every shape's library was the whole parse's
Run lastOurs;            // the compiler's best run of the last shape compared
const char *shapeFilter = nullptr; // "shapes TEXT": only the shapes whose name holds TEXT
std::vector<std::string> summary; // a table row a shape compared with luac

std::string Write(const std::string &folder, const char *name, const std::string &text) {
    const std::string path = folder + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The compiler and luac on one shape: lines/s, peak memory, bytes of
// memory per source byte (the peak of an idle compile, a one-line source,
// taken off: the compiler's own code and tables are not the source's),
// and the ratio of lines/s.
// The included files (name and text) are written beside the source and
// count in its lines and bytes; the whole parse reads one unit, so a
// source with includes is not compared with it.
void CompareWithLuac(const char *label, const std::string &folder, const std::string &script, const std::string &lua,
                     long idleKiB, const std::vector<std::pair<std::string, std::string>> &included = {}) {
    if (shapeFilter && !std::strstr(label, shapeFilter)) return;
    const std::string gs = Write(folder, (std::string(label) + ".gs").c_str(), script);
    const std::string lf = Write(folder, (std::string(label) + ".lua").c_str(), lua);
    size_t gsLines = Lines(script), gsBytes = script.size();
    for (const auto &file : included) {
        Write(folder, file.first.c_str(), file.second);
        gsLines += Lines(file.second);
        gsBytes += file.second.size();
    }
    const size_t luaLines = Lines(lua);
    // A child's peak counts this process's resident memory at the fork:
    // what the shapes before this one freed goes back to the system first.
    malloc_trim(0);
    // Turn about, so that a change in the machine's load falls on both.
    const auto keep = [](Run &best, const Run &run) {
        if (!best.ok || run.cpu < best.cpu) best.cpu = run.cpu;
        best.peakKiB = std::max(best.peakKiB, run.peakKiB);
        best.ok = true;
    };
    Run ours, luac;
    bool luacRuns = true;
    for (int i = 0; i < 3; ++i) {
        const Run a = Best({self, "--compile", gs, folder}, 1);
        if (!a.ok) {
            ours = a;
            break;
        }
        keep(ours, a);
        if (!luacRuns) continue;
        const Run b = Best({"luac5.4", "-o", "/dev/null", lf}, 1);
        if (b.ok)
            keep(luac, b);
        else
            luacRuns = luac.ok = false;
    }
    std::printf("%s: script %zu lines, %.2f MB; lua %zu lines, %.2f MB\n", label, gsLines, gsBytes / 1e6, luaLines,
                lua.size() / 1e6);
    if (!ours.ok) {
        std::printf("  gscompiler: the generated source did not compile\n");
        return;
    }
    // The library the runs wrote is the one the whole parse makes.
    if (included.empty()) {
        const bool same = Spawn({self, "--whole", gs, folder + label + ".gsl"}).ok;
        sameOutput = sameOutput && same;
        std::printf("  library: %s\n", same ? "the same bytes as the whole parse" : "NOT the bytes of the whole parse");
    }
    lastOurs = ours;
    const double ourRate = double(gsLines) / ours.cpu;
    const double perByte = double(ours.peakKiB - idleKiB) * 1024.0 / double(gsBytes);
    std::printf("  gscompiler: %8.0f lines/s (%.3f s CPU), peak %ld KiB, %.1f bytes per source byte above idle\n",
                ourRate, ours.cpu, ours.peakKiB, perByte);
    if (!luac.ok) {
        std::printf("  luac5.4: not available or failed; no baseline (install lua5.4)\n");
        return;
    }
    const double luaRate = double(luaLines) / luac.cpu;
    std::printf("  luac5.4:    %8.0f lines/s (%.3f s CPU), peak %ld KiB\n", luaRate, luac.cpu, luac.peakKiB);
    std::printf("  ratio: %.2f of luac's lines/s\n", ourRate / luaRate);
    summary.push_back(Format("| %s | %.1f | %.2f |", label, perByte, ourRate / luaRate));
}

// A shape whose compile fails with many messages, beside luac on the
// same Lua (which has no such error): the message path's time and memory.
void CompareFailingWithLuac(const char *label, const std::string &folder, const std::string &script,
                            const std::string &lua, long idleKiB) {
    const std::string gs = Write(folder, (std::string(label) + ".gs").c_str(), script);
    const std::string lf = Write(folder, (std::string(label) + ".lua").c_str(), lua);
    malloc_trim(0);
    const Run ours = Best({self, "--failing", gs, folder});
    const Run luac = Best({"luac5.4", "-o", "/dev/null", lf});
    std::printf("%s: script %zu lines, %.2f MB; lua %zu lines, %.2f MB\n", label, Lines(script),
                script.size() / 1e6, Lines(lua), lua.size() / 1e6);
    if (!ours.ok) {
        std::printf("  gscompiler: the generated source did not fail with messages\n");
        sameOutput = false;
        return;
    }
    const double ourRate = double(Lines(script)) / ours.cpu;
    const double perByte = double(ours.peakKiB - idleKiB) * 1024.0 / double(script.size());
    std::printf("  gscompiler: %8.0f lines/s (%.3f s CPU), peak %ld KiB, %.1f bytes per source byte above idle "
                "(failed, as it must)\n",
                ourRate, ours.cpu, ours.peakKiB, perByte);
    if (!luac.ok) return;
    const double luaRate = double(Lines(lua)) / luac.cpu;
    std::printf("  luac5.4:    %8.0f lines/s (%.3f s CPU), peak %ld KiB\n", luaRate, luac.cpu, luac.peakKiB);
    std::printf("  ratio: %.2f of luac's lines/s\n", ourRate / luaRate);
    summary.push_back(Format("| %s | %.1f | %.2f |", label, perByte, ourRate / luaRate));
}

// An include shape beside both baselines: luac on the one Lua file (as
// every shape), and Lua compiling a Lua file a unit (the same work of
// opening and reading each): luac5.4 5.4.4 given several files fails
// where it joins them (a double free), so the interpreter loads each
// (loadfile compiles it as luac does, without writing it). The files
// stand in a folder of their own, so that the compiler's folder listing
// holds only what it held before.
void CompareIncludesWithLuac(const char *label, const std::string &folder, const std::string &script,
                             const std::string &lua, long idleKiB,
                             const std::vector<std::pair<std::string, std::string>> &included,
                             const std::vector<std::string> &luaUnits) {
    lastOurs = Run();
    CompareWithLuac(label, folder, script, lua, idleKiB, included);
    if (!lastOurs.ok) return;
    const std::string units = folder + label + "-lua/";
    std::filesystem::create_directory(units);
    std::vector<std::string> args = {"lua5.4",
                                     Write(units, "load.lua", "for i = 1, #arg do assert(loadfile(arg[i])) end\n")};
    size_t lines = 0;
    for (size_t i = 0; i < luaUnits.size(); ++i) {
        args.push_back(Write(units, Format("l%zu.lua", i).c_str(), luaUnits[i]));
        lines += Lines(luaUnits[i]);
    }
    const Run each = Best(args);
    if (!each.ok) {
        std::printf("  lua5.4: not available or failed on a file a unit; no baseline\n");
        return;
    }
    size_t gsLines = Lines(script);
    for (const auto &file : included) gsLines += Lines(file.second);
    const double ourRate = double(gsLines) / lastOurs.cpu, unitRate = double(lines) / each.cpu;
    std::printf("  lua5.4 loading %zu files, one a unit: %8.0f lines/s (%.3f s CPU), peak %ld KiB\n",
                luaUnits.size(), unitRate, each.cpu, each.peakKiB);
    std::printf("  ratio: %.2f of Lua's lines/s on a file a unit\n", ourRate / unitRate);
    if (!summary.empty()) summary.back() += Format(" %.2f of Lua's on a file a unit |", ourRate / unitRate);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--compile") == 0) return CompileChild(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) return 0;
    if (argc == 4 && std::strcmp(argv[1], "--failing") == 0) return FailingChild(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--whole") == 0) return WholeParseMatches(argv[2], argv[3]) ? 0 : 1;
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) {
        // The generated sources, for a profiler or for luac by hand.
        const std::string to = std::string(argv[2]) + "/";
        Write(to, "70k.gs", Script70k());
        Write(to, "70k.lua", Lua70k());
        Write(to, "200k.gs", Script200k());
        Write(to, "200k.lua", Lua200k());
        Write(to, "classes.gs", ScriptManyClasses());
        Write(to, "classes.lua", LuaManyClasses());
        Write(to, "functions.gs", ScriptManyFunctions());
        Write(to, "functions.lua", LuaManyFunctions());
        Write(to, "members.gs", ScriptManyMembers());
        Write(to, "members.lua", LuaManyMembers());
        Write(to, "longfunction.gs", ScriptLongFunction());
        Write(to, "longfunction.lua", LuaLongFunction());
        Write(to, "strings.gs", ScriptStrings());
        Write(to, "strings.lua", LuaStrings());
        Write(to, "initmembers.gs", ScriptInitialisedMembers());
        Write(to, "initmembers.lua", LuaInitialisedMembers());
        Write(to, "switch.gs", ScriptLongSwitch());
        Write(to, "switch.lua", LuaLongSwitch());
        Write(to, "elseif.gs", ScriptElseIfChains());
        Write(to, "elseif.lua", LuaElseIfChains());
        Write(to, "expression.gs", ScriptLongExpression());
        Write(to, "expression.lua", LuaLongExpression());
        Write(to, "switchinloop.gs", ScriptSwitchInLoop());
        Write(to, "switchinloop.lua", LuaSwitchInLoop());
        Write(to, "switchinif.gs", ScriptSwitchInIf());
        Write(to, "switchinif.lua", LuaSwitchInIf());
        Write(to, "switchinelse.gs", ScriptSwitchInElse());
        Write(to, "switchinelse.lua", LuaSwitchInElse());
        Write(to, "statementsinif.gs", ScriptStatementsInIf());
        Write(to, "statementsinif.lua", LuaStatementsInIf());
        Write(to, "statementsinwhile.gs", ScriptStatementsInWhile());
        Write(to, "statementsinwhile.lua", LuaStatementsInWhile());
        Write(to, "statementsinloops.gs", ScriptStatementsInLoops());
        Write(to, "statementsinloops.lua", LuaStatementsInLoops());
        Write(to, "statementsinhandlers.gs", ScriptStatementsInHandlers());
        Write(to, "statementsinhandlers.lua", LuaStatementsInHandlers());
        Write(to, "condition.gs", ScriptLongCondition());
        Write(to, "condition.lua", LuaLongCondition());
        Write(to, "argument.gs", ScriptLongArgument());
        Write(to, "argument.lua", LuaLongArgument());
        Write(to, "while.gs", ScriptLongWhile());
        Write(to, "while.lua", LuaLongWhile());
        Write(to, "element.gs", ScriptLongElement());
        Write(to, "element.lua", LuaLongElement());
        Write(to, "member.gs", ScriptLongMember());
        Write(to, "member.lua", LuaLongMember());
        Write(to, "local.gs", ScriptLongLocal());
        Write(to, "local.lua", LuaLongLocal());
        Write(to, "twoarguments.gs", ScriptTwoArguments());
        Write(to, "twoarguments.lua", LuaTwoArguments());
        Write(to, "logic.gs", ScriptLogicArgument());
        Write(to, "logic.lua", LuaLogicArgument());
        Write(to, "initialiser.gs", ScriptLongInitialiser());
        Write(to, "initialiser.lua", LuaLongInitialiser());
        Write(to, "longdefine.gs", ScriptLongDefine());
        Write(to, "longdefine.lua", LuaLongDefine());
        Write(to, "floatdefine.gs", ScriptFloatDefine());
        Write(to, "floatdefine.lua", LuaFloatDefine());
        Write(to, "otherclassdefine.gs", ScriptOtherClassDefine());
        Write(to, "otherclassdefine.lua", LuaOtherClassDefine());
        Write(to, "unarydefine.gs", ScriptUnaryDefine());
        Write(to, "unarydefine.lua", LuaUnaryDefine());
        Write(to, "booldefine.gs", ScriptBoolDefine());
        Write(to, "booldefine.lua", LuaBoolDefine());
        Write(to, "stringdefine.gs", ScriptStringDefine());
        Write(to, "stringdefine.lua", LuaStringDefine());
        Write(to, "laterdefines.gs", ScriptLaterDefines());
        Write(to, "laterdefines.lua", LuaLaterDefines());
        Write(to, "stringmember.gs", ScriptStringMember());
        Write(to, "stringmember.lua", LuaStringMember());
        Write(to, "membertypes.gs", ScriptMemberTypes());
        Write(to, "membertypes.lua", LuaMemberTypes());
        Write(to, "definechain.gs", ScriptDefineChain());
        Write(to, "definechain.lua", LuaDefineChain());
        Write(to, "initclasses.gs", ScriptInitialisedClasses());
        Write(to, "initclasses.lua", LuaInitialisedClasses());
        Write(to, "memberlines.gs", ScriptMemberLines());
        Write(to, "memberlines.lua", LuaMemberLines());
        Write(to, "derived.gs", ScriptDerived());
        Write(to, "derived.lua", LuaDerived());
        Write(to, "defines.gs", ScriptDefines());
        Write(to, "defines.lua", LuaDefines());
        Write(to, "exprinit.gs", ScriptExpressionInitialisers());
        Write(to, "exprinit.lua", LuaExpressionInitialisers());
        Write(to, "classfunctions.gs", ScriptClassFunctions());
        Write(to, "classfunctions.lua", LuaClassFunctions());
        Write(to, "stringdefines.gs", ScriptStringDefines());
        Write(to, "stringdefines.lua", LuaStringDefines());
        Write(to, "smallfunctions.gs", ScriptManySmallFunctions());
        Write(to, "smallfunctions.lua", LuaManySmallFunctions());
        Write(to, "baselists.gs", ScriptLongBaseLists());
        Write(to, "baselists.lua", LuaLongBaseLists());
        Write(to, "paramlists.gs", ScriptLongParameterLists());
        Write(to, "paramlists.lua", LuaLongParameterLists());
        Write(to, "locals.gs", ScriptManyLocals());
        Write(to, "locals.lua", LuaManyLocals());
        Write(to, "labels.gs", ScriptLabels());
        Write(to, "labels.lua", LuaLabels());
        Write(to, "longstrings.gs", ScriptLongStrings());
        Write(to, "longstrings.lua", LuaLongStrings());
        Write(to, "joins.gs", ScriptStringJoins());
        Write(to, "joins.lua", LuaStringJoins());
        Write(to, "parentheses.gs", ScriptNestedParentheses());
        Write(to, "parentheses.lua", LuaNestedParentheses());
        Write(to, "unary.gs", ScriptUnaryRuns());
        Write(to, "unary.lua", LuaUnaryRuns());
        Write(to, "nests.gs", ScriptNestedBlocks());
        Write(to, "nests.lua", LuaNestedBlocks());
        Write(to, "elements.gs", ScriptElementUpdates());
        Write(to, "elements.lua", LuaElementUpdates());
        Write(to, "methods.gs", ScriptManyMethods());
        Write(to, "methods.lua", LuaManyMethods());
        Write(to, "wait.gs", ScriptLongWait());
        Write(to, "wait.lua", LuaLongWait());
        Write(to, "nested-waits.gs", ScriptNestedWaits());
        Write(to, "nested-waits.lua", LuaNestedWaits());
        Write(to, "nested-switches.gs", ScriptNestedSwitches());
        Write(to, "nested-switches.lua", LuaNestedSwitches());
        Write(to, "arguments.gs", ScriptManyArguments());
        Write(to, "arguments.lua", LuaManyArguments());
        Write(to, "comments.gs", ScriptCommentBlocks());
        Write(to, "comments.lua", LuaCommentBlocks());
        Write(to, "crlf.gs", ScriptCrlfTabs());
        Write(to, "crlf.lua", LuaCrlfTabs());
        Write(to, "oneline.gs", OneLine(ScriptLongFunction()));
        Write(to, "oneline.lua", OneLine(LuaLongFunction()));
        Write(to, "longnames.gs", ScriptLongIdentifiers());
        Write(to, "longnames.lua", LuaLongIdentifiers());
        Write(to, "repeated.gs", ScriptRepeatedStrings());
        Write(to, "repeated.lua", LuaRepeatedStrings());
        Write(to, "messages.gs", ScriptManyMessages());
        Write(to, "messages.lua", LuaManyMessages());
        Write(to, "deepchains.gs", ScriptDeepChains());
        Write(to, "deepchains.lua", LuaDeepChains());
        Write(to, "longmembernames.gs", ScriptLongMemberNames());
        Write(to, "longmembernames.lua", LuaLongMemberNames());
        Write(to, "tinyfunctions.gs", ScriptTinyFunctions());
        Write(to, "tinyfunctions.lua", LuaTinyFunctions());
        for (int i = 0; i < kIncludes; ++i) Write(to, Format("u%d.gs", i).c_str(), IncludeUnit(i));
        Write(to, "includes.lua", LuaIncludes());
        for (const IncludeShape &shape : {IncludeTree(), IncludesOfCommon(), IncludesInCapitals(), LargeUnits()}) {
            for (const auto &file : shape.files) Write(to, file.first.c_str(), file.second);
        }
        Write(to, "tree.gs", IncludeTree().root);
        Write(to, "common-root.gs", IncludesOfCommon().root);
        Write(to, "capitals.gs", IncludesInCapitals().root);
        Write(to, "large.gs", LargeUnits().root);
        Write(to, "large.lua", LuaLargeUnits());
        return 0;
    }
    // "scan", "luac" or "shapes": only that part.
    const bool only = argc >= 2;
    const bool scan = !only || std::strcmp(argv[1], "scan") == 0;
    const bool compare = !only || std::strcmp(argv[1], "luac") == 0;
    const bool includesOnly = only && std::strcmp(argv[1], "includes") == 0;
    const bool further = !only || std::strcmp(argv[1], "shapes") == 0 || includesOnly;
    const bool handWritten = (further && !includesOnly) || (only && std::strcmp(argv[1], "written") == 0);
    if (argc >= 3 && std::strcmp(argv[1], "shapes") == 0) shapeFilter = argv[2];
    self = std::filesystem::canonical("/proc/self/exe").string();

    char pattern[] = "/tmp/gsbenchXXXXXX";
    const char *dir = mkdtemp(pattern);
    if (!dir) return 1;
    const std::string folder = std::string(dir) + "/";
    const Run idle = Best({self, "--compile", Write(folder, "idle.gs", "class A { int f() { return 1; } };\n"), folder});
    std::printf("an idle compile (a one-line source): peak %ld KiB\n", idle.peakKiB);

    if (further && !includesOnly) {
        CompareWithLuac("one-long-function", folder, ScriptLongFunction(), LuaLongFunction(), idle.peakKiB);
        CompareWithLuac("60k-string-constants", folder, ScriptStrings(), LuaStrings(), idle.peakKiB);
        CompareWithLuac("200k-initialised-members", folder, ScriptInitialisedMembers(), LuaInitialisedMembers(),
                        idle.peakKiB);
        CompareWithLuac("60k-case-switch", folder, ScriptLongSwitch(), LuaLongSwitch(), idle.peakKiB);
        CompareWithLuac("20k-arm-else-if-chains", folder, ScriptElseIfChains(), LuaElseIfChains(), idle.peakKiB);
        CompareWithLuac("100k-term-expression", folder, ScriptLongExpression(), LuaLongExpression(), idle.peakKiB);
        CompareWithLuac("60k-case-switch-in-a-loop", folder, ScriptSwitchInLoop(), LuaSwitchInLoop(), idle.peakKiB);
        CompareWithLuac("60k-case-switch-in-an-if", folder, ScriptSwitchInIf(), LuaSwitchInIf(), idle.peakKiB);
        CompareWithLuac("60k-case-switch-in-an-else", folder, ScriptSwitchInElse(), LuaSwitchInElse(), idle.peakKiB);
        CompareWithLuac("100k-statements-in-an-if", folder, ScriptStatementsInIf(), LuaStatementsInIf(), idle.peakKiB);
        CompareWithLuac("100k-statements-in-a-while", folder, ScriptStatementsInWhile(), LuaStatementsInWhile(),
                        idle.peakKiB);
        CompareWithLuac("100k-statements-in-two-loops", folder, ScriptStatementsInLoops(), LuaStatementsInLoops(),
                        idle.peakKiB);
        CompareWithLuac("100k-statements-in-two-handlers", folder, ScriptStatementsInHandlers(),
                        LuaStatementsInHandlers(), idle.peakKiB);
        CompareWithLuac("100k-term-condition", folder, ScriptLongCondition(), LuaLongCondition(), idle.peakKiB);
        CompareWithLuac("100k-term-argument", folder, ScriptLongArgument(), LuaLongArgument(), idle.peakKiB);
        CompareWithLuac("100k-term-while-condition", folder, ScriptLongWhile(), LuaLongWhile(), idle.peakKiB);
        CompareWithLuac("100k-term-index-and-element", folder, ScriptLongElement(), LuaLongElement(), idle.peakKiB);
        CompareWithLuac("100k-term-member-assigned", folder, ScriptLongMember(), LuaLongMember(), idle.peakKiB);
        CompareWithLuac("100k-term-local-initialiser", folder, ScriptLongLocal(), LuaLongLocal(), idle.peakKiB);
        CompareWithLuac("100k-term-two-arguments", folder, ScriptTwoArguments(), LuaTwoArguments(), idle.peakKiB);
        CompareWithLuac("100k-term-and-or-comparison-argument", folder, ScriptLogicArgument(), LuaLogicArgument(),
                        idle.peakKiB);
        CompareWithLuac("100k-term-member-initialiser", folder, ScriptLongInitialiser(), LuaLongInitialiser(),
                        idle.peakKiB);
        CompareWithLuac("100k-term-define", folder, ScriptLongDefine(), LuaLongDefine(), idle.peakKiB);
        CompareWithLuac("100k-term-float-define", folder, ScriptFloatDefine(), LuaFloatDefine(), idle.peakKiB);
        CompareWithLuac("100k-term-define-of-another-class", folder, ScriptOtherClassDefine(), LuaOtherClassDefine(),
                        idle.peakKiB);
        CompareWithLuac("80k-term-unary-and-parenthesised-define", folder, ScriptUnaryDefine(), LuaUnaryDefine(),
                        idle.peakKiB);
        CompareWithLuac("25k-comparison-bool-define", folder, ScriptBoolDefine(), LuaBoolDefine(), idle.peakKiB);
        CompareWithLuac("100k-term-string-define", folder, ScriptStringDefine(), LuaStringDefine(), idle.peakKiB);
        CompareWithLuac("define-of-20k-later-defines", folder, ScriptLaterDefines(), LuaLaterDefines(),
                        idle.peakKiB);
        CompareWithLuac("chain-of-20k-defines", folder, ScriptDefineChain(), LuaDefineChain(), idle.peakKiB);
        CompareWithLuac("75k-term-member-initialisers-of-four-types", folder, ScriptMemberTypes(), LuaMemberTypes(),
                        idle.peakKiB);
        CompareWithLuac("100k-text-string-member-initialiser", folder, ScriptStringMember(), LuaStringMember(),
                        idle.peakKiB);
        CompareWithLuac("60k-classes-initialised-member", folder, ScriptInitialisedClasses(), LuaInitialisedClasses(),
                        idle.peakKiB);
        CompareWithLuac("50k-classes-member-lines", folder, ScriptMemberLines(), LuaMemberLines(), idle.peakKiB);
        CompareWithLuac("50k-derived-classes", folder, ScriptDerived(), LuaDerived(), idle.peakKiB);
        CompareWithLuac("200k-define-members", folder, ScriptDefines(), LuaDefines(), idle.peakKiB);
        CompareWithLuac("200k-expression-and-string-initialisers", folder, ScriptExpressionInitialisers(),
                        LuaExpressionInitialisers(), idle.peakKiB);
        CompareWithLuac("20k-classes-of-5-functions", folder, ScriptClassFunctions(), LuaClassFunctions(),
                        idle.peakKiB);
        CompareWithLuac("100k-string-defines", folder, ScriptStringDefines(), LuaStringDefines(), idle.peakKiB);
        CompareWithLuac("2000-classes-of-50-functions", folder, ScriptManySmallFunctions(), LuaManySmallFunctions(),
                        idle.peakKiB);
        CompareWithLuac("5000-classes-of-20-bases", folder, ScriptLongBaseLists(), LuaLongBaseLists(), idle.peakKiB);
        CompareWithLuac("5000-functions-of-50-parameters", folder, ScriptLongParameterLists(),
                        LuaLongParameterLists(), idle.peakKiB);
        CompareWithLuac("40-chains-of-250-derived-classes", folder, ScriptDeepChains(), LuaDeepChains(),
                        idle.peakKiB);
        CompareWithLuac("20k-classes-of-8-long-member-names", folder, ScriptLongMemberNames(),
                        LuaLongMemberNames(), idle.peakKiB);
        CompareWithLuac("5000-classes-of-20-tiny-functions", folder, ScriptTinyFunctions(), LuaTinyFunctions(),
                        idle.peakKiB);
    }
    if (further) {
        std::vector<std::pair<std::string, std::string>> included;
        for (int i = 1; i < kIncludes; ++i) included.emplace_back(Format("u%d.gs", i), IncludeUnit(i));
        CompareIncludesWithLuac("5000-includes", folder, IncludeUnit(0), LuaIncludes(), idle.peakKiB, included,
                                LuaUnits(false));
        // The same units included one after the other by the source itself.
        std::string flat;
        for (int i = 1; i < kIncludes; ++i) flat += Format("include \"v%d.gs\"\n", i);
        flat += "class C0 {\n  int f(int a) { return a + 0; }\n};\n";
        included.clear();
        for (int i = 1; i < kIncludes; ++i)
            included.emplace_back(Format("v%d.gs", i), Format("class C%d {\n  int f(int a) { return a + %d; }\n};\n", i, i));
        CompareIncludesWithLuac("5000-includes-of-one-source", folder, flat, LuaIncludes(), idle.peakKiB, included,
                                LuaUnits(false));
        const IncludeShape tree = IncludeTree();
        CompareIncludesWithLuac("5000-includes-as-a-tree", folder, tree.root, LuaIncludes(), idle.peakKiB, tree.files,
                                LuaUnits(false));
        const IncludeShape common = IncludesOfCommon();
        CompareIncludesWithLuac("5000-includes-of-one-common-unit", folder, common.root, LuaIncludes(), idle.peakKiB,
                                common.files, LuaUnits(true));
        const IncludeShape capitals = IncludesInCapitals();
        CompareIncludesWithLuac("5000-includes-named-in-capitals", folder, capitals.root, LuaIncludes(), idle.peakKiB,
                                capitals.files, LuaUnits(false));
        const IncludeShape large = LargeUnits();
        CompareIncludesWithLuac("50-includes-of-100-functions", folder, large.root, LuaLargeUnits(), idle.peakKiB,
                                large.files, LuaLargeUnitFiles());
    }
    if (handWritten) {
        CompareWithLuac("30k-locals-in-one-function", folder, ScriptManyLocals(), LuaManyLocals(), idle.peakKiB);
        CompareWithLuac("20k-labels-and-gotos", folder, ScriptLabels(), LuaLabels(), idle.peakKiB);
        CompareWithLuac("1000-strings-of-2000-characters", folder, ScriptLongStrings(), LuaLongStrings(),
                        idle.peakKiB);
        CompareWithLuac("60k-string-joins", folder, ScriptStringJoins(), LuaStringJoins(), idle.peakKiB);
        CompareWithLuac("10k-parentheses-100-deep", folder, ScriptNestedParentheses(), LuaNestedParentheses(),
                        idle.peakKiB);
        CompareWithLuac("10k-runs-of-100-unary-minus", folder, ScriptUnaryRuns(), LuaUnaryRuns(), idle.peakKiB);
        CompareWithLuac("2000-nests-of-50-blocks", folder, ScriptNestedBlocks(), LuaNestedBlocks(), idle.peakKiB);
        CompareWithLuac("100k-element-updates", folder, ScriptElementUpdates(), LuaElementUpdates(), idle.peakKiB);
        CompareWithLuac("4-classes-of-25k-methods", folder, ScriptManyMethods(), LuaManyMethods(), idle.peakKiB);
        CompareWithLuac("20k-handler-wait", folder, ScriptLongWait(), LuaLongWait(), idle.peakKiB);
        CompareWithLuac("30k-waits-nested-40-deep", folder, ScriptNestedWaits(), LuaNestedWaits(), idle.peakKiB);
        CompareWithLuac("30k-switches-nested-30-deep", folder, ScriptNestedSwitches(), LuaNestedSwitches(),
                        idle.peakKiB);
        CompareWithLuac("20k-calls-of-20-arguments", folder, ScriptManyArguments(), LuaManyArguments(),
                        idle.peakKiB);
        CompareWithLuac("30k-statements-behind-comments", folder, ScriptCommentBlocks(), LuaCommentBlocks(),
                        idle.peakKiB);
        CompareWithLuac("100k-lines-crlf-and-tabs", folder, ScriptCrlfTabs(), LuaCrlfTabs(), idle.peakKiB);
        CompareWithLuac("100k-statements-on-one-line", folder, OneLine(ScriptLongFunction()),
                        OneLine(LuaLongFunction()), idle.peakKiB);
        CompareWithLuac("5000-functions-of-300-character-names", folder, ScriptLongIdentifiers(),
                        LuaLongIdentifiers(), idle.peakKiB);
        CompareWithLuac("100k-uses-of-10-strings", folder, ScriptRepeatedStrings(), LuaRepeatedStrings(),
                        idle.peakKiB);
        CompareFailingWithLuac("50k-messages", folder, ScriptManyMessages(), LuaManyMessages(), idle.peakKiB);
    }
    if (compare) {
        CompareWithLuac("70k", folder, Script70k(), Lua70k(), idle.peakKiB);
        CompareWithLuac("200k", folder, Script200k(), Lua200k(), idle.peakKiB);
        CompareWithLuac("80k-classes", folder, ScriptManyClasses(), LuaManyClasses(), idle.peakKiB);
        CompareWithLuac("32k-functions-one-class", folder, ScriptManyFunctions(), LuaManyFunctions(),
                        idle.peakKiB);
        CompareWithLuac("1200k-members-20-classes", folder, ScriptManyMembers(), LuaManyMembers(), idle.peakKiB);
    }

    // The scanner: one 4 MB token of each kind beside 4 MB of short lines.
    struct Shape {
        const char *name;
        std::string text;
    };
    const Shape shapes[] = {
        {"short statement lines", ShortLines()},
        {"short comment lines", ShortComments()},
        {"one block comment", OneToken("class A { /*", 'x', "*/ };\n")},
        {"one string", OneToken("class A { string s = \"", 'x', "\"; };\n")},
        {"one line comment", OneToken("class A { //", 'x', "\n};\n")},
        {"one identifier", OneToken("class A { int ", 'x', "; };\n")},
    };
    double reference = 0;
    for (const Shape &shape : shapes) {
        if (!scan) break;
        const std::string path = Write(folder, "scan.gs", shape.text);
        const Run r = Best({self, "--compile", path, folder});
        if (!r.ok) {
            std::printf("scan, %s: did not compile\n", shape.name);
            continue;
        }
        if (reference == 0) reference = r.cpu;
        std::printf("scan, %-22s %.2f MB: %.3f s CPU (%.2fx the short statement lines), peak %ld KiB\n", shape.name,
                    shape.text.size() / 1e6, r.cpu, r.cpu / reference, r.peakKiB);
    }

    if (!summary.empty()) {
        std::printf("\n| shape | bytes of memory per source byte | share of luac's lines/s |\n|---|---|---|\n");
        for (const std::string &row : summary) std::printf("%s\n", row.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return sameOutput ? 0 : 1;
}
