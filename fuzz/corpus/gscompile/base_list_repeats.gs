class B { int v; };
class A isclass B, B, B,
  B, B, Nope,
  B {};
class C isclass A, A, A, A {};
