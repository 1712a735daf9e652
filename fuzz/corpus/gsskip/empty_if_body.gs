class B { public int y; int g() { return y; } };
class A isclass B { int g() { int x; x = 1; switch (x) { case 1: break; default: x = g(); } wait() { on "a", "b": ; on "cÿ", "$": break; } top: if (x > 3) ; x = 1; switch (x) { case 1: break; default: x = g(); } wait() { on "a", "b": ; on "cÿ", "$": break; } top: if (x > 3) goto uop; return +x; goto uop; return +x; } };
