class A { public int a = q; };
class B { public int b = (2 + ; int f() { return 1; } };
class C { public int c = 1 2; define int K = f(1, ; };
