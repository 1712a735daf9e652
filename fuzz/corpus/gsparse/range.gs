class A { void f() { s[,]; if (a) if (b) x; else y; } };
