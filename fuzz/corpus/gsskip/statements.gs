class B { public int y; int g() { return y; } };
class A isclass B { int g() { int x; x = 2; switch (x) { case 1: break; default: x = g(); } wait() { on "a", "b": ; on "c", "d": break; } top: if (x > 3) goto top; return x; } };
