// Generated sources of hand-written and of hostile shapes for the script
// compiler's benchmark, each beside Lua of the same shape and about the
// same size (where Lua has a bound the script has not, such as 200 locals
// a function, the Lua splits the same work into parts).
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

template <typename... Args> std::string Format(const char *format, Args... args) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// One function of 30,000 locals, each initialised and used once.
std::string ScriptManyLocals() {
    std::string s = "class A {\n  int f(int x) {\n    int y = 0;\n";
    for (int i = 0; i < 30000; ++i) s += Format("    int v%d = x + %d;\n    y = y + v%d;\n", i, i, i);
    return s + "    return y;\n  }\n};\n";
}

std::string LuaManyLocals() {
    std::string s = "function f(x)\n  local y = 0\n";
    for (int i = 0; i < 30000; ++i) {
        if (i % 150 == 0) s += "  do\n";
        s += Format("  local v%d = x + %d\n  y = y + v%d\n", i, i, i);
        if (i % 150 == 149) s += "  end\n";
    }
    return s + "  return y\nend\n";
}

// One function of 20,000 labels, each with a jump forward and one back.
std::string ScriptLabels() {
    std::string s = "class A {\n  int f(int x) {\n    int y = 0;\n";
    for (int i = 0; i < 20000; ++i)
        s += Format("  L%d:\n    y = y + x;\n    if (y > %d) goto L%d;\n    if (y < 0) goto L%d;\n", i, i,
                    i + 1 < 20000 ? i + 1 : 0, i);
    return s + "    return y;\n  }\n};\n";
}

std::string LuaLabels() {
    std::string s = "function f(x)\n  local y = 0\n";
    for (int i = 0; i < 20000; ++i)
        s += Format("  ::L%d::\n  y = y + x\n  if y > %d then goto L%d end\n  if y < 0 then goto L%d end\n", i, i,
                    i + 1 < 20000 ? i + 1 : 0, i);
    return s + "  return y\nend\n";
}

// Strings of 2,000 characters, 1,000 of them in one function.
std::string LongText(int i) {
    std::string t = Format("text %d:", i);
    while (t.size() < 2000) t += " lorem ipsum dolor";
    t.resize(2000);
    return t;
}

std::string ScriptLongStrings() {
    std::string s = "class A {\n  string f(int x) {\n    string s;\n";
    for (int i = 0; i < 1000; ++i) s += "    s = \"" + LongText(i) + "\";\n";
    return s + "    return s;\n  }\n};\n";
}

std::string LuaLongStrings() {
    std::string s = "function f(x)\n  local s\n";
    for (int i = 0; i < 1000; ++i) s += "  s = \"" + LongText(i) + "\"\n";
    return s + "  return s\nend\n";
}

// 60,000 statements that join strings and numbers.
std::string ScriptStringJoins() {
    std::string s = "class A {\n  string f(int x) {\n    string s = \"\";\n";
    for (int i = 0; i < 60000; ++i) s += Format("    s = s + \"item \" + x + \" of %d, \";\n", i);
    return s + "    return s;\n  }\n};\n";
}

std::string LuaStringJoins() {
    std::string s = "function f(x)\n  local s = \"\"\n";
    for (int i = 0; i < 60000; ++i) s += Format("  s = s .. \"item \" .. x .. \" of %d, \"\n", i);
    return s + "  return s\nend\n";
}

// 10,000 statements of parentheses nested 100 deep, and 10,000 of 100
// unary operators (near the nesting bound of the checks).
std::string ScriptNestedParentheses() {
    std::string s = "class A {\n  int f(int x) {\n    int y = 0;\n";
    for (int i = 0; i < 10000; ++i)
        s += "    y = " + std::string(100, '(') + Format("x + %d", i) + std::string(100, ')') + ";\n";
    return s + "    return y;\n  }\n};\n";
}

std::string LuaNestedParentheses() {
    std::string s = "function f(x)\n  local y = 0\n";
    for (int i = 0; i < 10000; ++i)
        s += "  y = " + std::string(100, '(') + Format("x + %d", i) + std::string(100, ')') + "\n";
    return s + "  return y\nend\n";
}

std::string Unary(int n, const char *op) {
    std::string s;
    for (int i = 0; i < n; ++i) s += op;
    return s;
}

std::string ScriptUnaryRuns() {
    std::string s = "class A {\n  int f(int x) {\n    int y = 0;\n";
    for (int i = 0; i < 10000; ++i) s += "    y = " + Unary(100, "- ") + Format("x + %d;\n", i);
    return s + "    return y;\n  }\n};\n";
}

std::string LuaUnaryRuns() {
    std::string s = "function f(x)\n  local y = 0\n";
    for (int i = 0; i < 10000; ++i) s += "  y = " + Unary(100, "- ") + Format("x + %d\n", i);
    return s + "  return y\nend\n";
}

// 100,000 updates of array elements.
std::string ScriptElementUpdates() {
    std::string s = "class A {\n  int f(int x) {\n    int[] a = new int[100];\n";
    for (int i = 0; i < 100000; ++i) s += Format("    a[%d] = a[%d] + x;\n", i % 100, (i + 1) % 100);
    return s + "    return a[0];\n  }\n};\n";
}

std::string LuaElementUpdates() {
    std::string s = "function f(x)\n  local a = {}\n";
    for (int i = 0; i < 100000; ++i) s += Format("  a[%d] = a[%d] + x\n", i % 100, (i + 1) % 100);
    return s + "  return a[0]\nend\n";
}

// 100,000 small methods with bodies: 4 classes of 25,000.
std::string ScriptManyMethods() {
    std::string s;
    for (int c = 0; c < 4; ++c) {
        s += Format("class C%d {\n", c);
        for (int f = 0; f < 25000; ++f) s += Format("  int m%d(int a) { return a + %d; }\n", f, f);
        s += "};\n";
    }
    return s;
}

std::string LuaManyMethods() {
    std::string s;
    for (int c = 0; c < 4; ++c) {
        s += Format("C%d = {}\n", c);
        for (int f = 0; f < 25000; ++f) s += Format("function C%d.m%d(a) return a + %d end\n", c, f, f);
    }
    return s;
}

// A wait of 20,000 handlers.
std::string ScriptLongWait() {
    std::string s = "game class A {\n  int y;\n  thread void T(void) {\n    wait() {\n";
    for (int i = 0; i < 20000; ++i) s += Format("      on \"Major%d\", \"Minor\":\n        y = y + %d;\n        continue;\n", i, i);
    return s + "    }\n  }\n};\n";
}

std::string LuaLongWait() {
    std::string s = "y = 0\nh = {}\n";
    for (int i = 0; i < 20000; ++i) s += Format("h[\"Major%d\"] = function()\n  y = y + %d\nend\n", i, i);
    return s;
}

// 30,000 waits in nests of 40 (each one the statement of a handler of the
// wait around it, the deepest the nesting limit allows, a handler beside
// it); Lua: functions nested as deep, each in a table beside another.
std::string ScriptNestedWaits() {
    std::string s = "game class A {\n  int y;\n  thread void T(int x) {\n";
    for (int n = 0; n < 750; ++n) {
        for (int d = 0; d < 40; ++d)
            s += Format("    wait() {\n    on \"A\", \"a\": y = y + 1;\n    on \"M%d\", \"m%d\":\n", d, n);
        s += Format("    y = y + %d;\n", n);
        for (int d = 0; d < 40; ++d) s += "    }\n";
    }
    return s + "  }\n};\n";
}

std::string LuaNestedWaits() {
    std::string s = "y = 0\n";
    for (int n = 0; n < 750; ++n) {
        for (int d = 0; d < 40; ++d)
            s += Format("h = {}\nh[\"A\"] = function() y = y + 1 end\nh[\"M%d\"] = function()\n", d);
        s += Format("  y = y + %d\n", n);
        for (int d = 0; d < 40; ++d) s += "end\n";
    }
    return s;
}

// 30,000 switches in nests of 30 (each in the default of the one around
// it, beside two cases); Lua: else-if chains nested as deep.
std::string ScriptNestedSwitches() {
    std::string s = "class A {\n  int f(int x) {\n    int y = 0;\n";
    for (int n = 0; n < 1000; ++n) {
        for (int d = 0; d < 30; ++d)
            s += Format("    switch (x) {\n    case %d: y = y + 2; break;\n    case %d: y = y + 3; break;\n"
                        "    default:\n", d, d + 1000);
        s += Format("    y = y + %d;\n", n);
        for (int d = 0; d < 30; ++d) s += "    }\n";
    }
    return s + "    return y;\n  }\n};\n";
}

std::string LuaNestedSwitches() {
    std::string s = "function f(x)\n  local y = 0\n";
    for (int n = 0; n < 1000; ++n) {
        for (int d = 0; d < 30; ++d)
            s += Format("  if x == %d then\n    y = y + 2\n  elseif x == %d then y = y + 3\n  else\n", d, d + 1000);
        s += Format("  y = y + %d\n", n);
        for (int d = 0; d < 30; ++d) s += "  end\n";
    }
    return s + "  return y\nend\n";
}

// 20,000 calls of 20 arguments.
std::string Arguments(int line) {
    std::string s;
    for (int a = 0; a < 20; ++a) s += Format(a ? ", x + %d" : "x + %d", line + a);
    return s;
}

std::string ScriptManyArguments() {
    std::string s = "class A {\n  int g(int a0";
    for (int a = 1; a < 20; ++a) s += Format(", int a%d", a);
    s += ") { return a0; }\n  int f(int x) {\n    int y = 0;\n";
    for (int i = 0; i < 20000; ++i) s += "    y = y + g(" + Arguments(i) + ");\n";
    return s + "    return y;\n  }\n};\n";
}

std::string LuaManyArguments() {
    std::string s = "function g(a0";
    for (int a = 1; a < 20; ++a) s += Format(", a%d", a);
    s += ") return a0 end\nfunction f(x)\n  local y = 0\n";
    for (int i = 0; i < 20000; ++i) s += "  y = y + g(" + Arguments(i) + ")\n";
    return s + "  return y\nend\n";
}

// 30,000 statements, each behind a block comment of three lines and a
// line comment.
std::string ScriptCommentBlocks() {
    std::string s = "class A {\n  int f(int x) {\n    int y = 0;\n";
    for (int i = 0; i < 30000; ++i)
        s += Format("    /* step %d: add x to y,\n       then take one off;\n       nothing else. */\n"
                    "    // the sum so far\n    y = y + x - 1;\n", i);
    return s + "    return y;\n  }\n};\n";
}

std::string LuaCommentBlocks() {
    std::string s = "function f(x)\n  local y = 0\n";
    for (int i = 0; i < 30000; ++i)
        s += Format("  --[[ step %d: add x to y,\n       then take one off;\n       nothing else. ]]\n"
                    "  -- the sum so far\n  y = y + x - 1\n", i);
    return s + "  return y\nend\n";
}

// The long function with CRLF line ends and tabs.
std::string ScriptCrlfTabs() {
    std::string s = "class A\r\n{\r\n\tint f(int x)\r\n\t{\r\n\t\tint y;\r\n\t\ty = 0;\r\n";
    for (int i = 0; i < 100000; ++i) s += Format("\t\ty\t=\ty + x * %d - 1;\r\n", i % 97);
    return s + "\t\treturn y;\r\n\t}\r\n};\r\n";
}

std::string LuaCrlfTabs() {
    std::string s = "function f(x)\r\n\tlocal y\r\n\ty = 0\r\n";
    for (int i = 0; i < 100000; ++i) s += Format("\t\ty\t=\ty + x * %d - 1\r\n", i % 97);
    return s + "\treturn y\r\nend\r\n";
}

// The long function's 100,000 statements on one line.
std::string OneLine(const std::string &text) {
    std::string s = text;
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s + "\n";
}

// 5,000 functions whose locals, parameters and callees have names of
// 300 characters.
std::string LongName(const char *head, int i) {
    std::string n = Format("%s%d_", head, i);
    while (n.size() < 300) n += "abcdefghij";
    n.resize(300);
    return n;
}

std::string ScriptLongIdentifiers() {
    std::string s = "class A {\n";
    for (int f = 0; f < 5000; ++f) {
        const std::string fn = LongName("function", f), p = LongName("parameter", f), v = LongName("local", f);
        s += "  int " + fn + "(int " + p + ") {\n    int " + v + " = " + p + ";\n    return " + v + " + " + p +
             ";\n  }\n";
    }
    return s + "};\n";
}

std::string LuaLongIdentifiers() {
    std::string s = "A = {}\n";
    for (int f = 0; f < 5000; ++f) {
        const std::string fn = LongName("function", f), p = LongName("parameter", f), v = LongName("local", f);
        s += "function A." + fn + "(" + p + ")\n  local " + v + " = " + p + "\n  return " + v + " + " + p +
             "\nend\n";
    }
    return s;
}

// 100,000 uses of ten string constants (each text interned once).
std::string ScriptRepeatedStrings() {
    std::string s = "class A {\n  string f(int x) {\n    string s;\n";
    for (int i = 0; i < 100000; ++i) s += Format("    s = \"a text used often, number %d\";\n", i % 10);
    return s + "    return s;\n  }\n};\n";
}

std::string LuaRepeatedStrings() {
    std::string s = "function f(x)\n  local s\n";
    for (int i = 0; i < 100000; ++i) s += Format("  s = \"a text used often, number %d\"\n", i % 10);
    return s + "  return s\nend\n";
}

// 50,000 statements that each name a variable never declared: a unit of
// 50,000 messages (it fails, as it must).
std::string ScriptManyMessages() {
    std::string s = "class A {\n  int f(int x) {\n    int y = 0;\n";
    for (int i = 0; i < 50000; ++i) s += Format("    y = y + missing%d;\n", i);
    return s + "    return y;\n  }\n};\n";
}

std::string LuaManyMessages() {
    std::string s = "function f(x)\n  local y = 0\n";
    for (int i = 0; i < 50000; ++i) s += Format("  y = y + missing%d\n", i);
    return s + "  return y\nend\n";
}

// 2,000 nests of blocks 50 deep (a statement and its block are two
// levels of the checks' 128): an if in a while in an if ...
std::string ScriptNestedBlocks() {
    std::string s = "class A {\n  int f(int x) {\n    int y = 0;\n";
    for (int n = 0; n < 2000; ++n) {
        for (int d = 0; d < 50; ++d) s += Format(d % 2 ? "    while (y < %d) {\n" : "    if (x > %d) {\n", d + n);
        s += "    y = y + 1;\n";
        for (int d = 0; d < 50; ++d) s += "    }\n";
    }
    return s + "    return y;\n  }\n};\n";
}

std::string LuaNestedBlocks() {
    std::string s = "function f(x)\n  local y = 0\n";
    for (int n = 0; n < 2000; ++n) {
        for (int d = 0; d < 50; ++d) s += Format(d % 2 ? "  while y < %d do\n" : "  if x > %d then\n", d + n);
        s += "  y = y + 1\n";
        for (int d = 0; d < 50; ++d) s += "  end\n";
    }
    return s + "  return y\nend\n";
}

} // namespace
