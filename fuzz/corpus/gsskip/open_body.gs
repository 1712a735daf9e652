class A {
  void f() { { if (1) { } }
};
