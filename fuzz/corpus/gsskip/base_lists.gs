class R { public int r; int g(int a) { return a + r; } };
class B0 isclass R { public int m0; };
class B1 isclass R { public int m1; };
class B2 { public int m2; };
class D isclass B0,
  B1, B2, B0 { int f(int a) { return g(a) + m0 + m1 + m2; } };
class E isclass D, Nope, B2 {};
final class F {};
class G isclass F, R {};
