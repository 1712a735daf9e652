class A { void f() { int x; x = "s"; } };
