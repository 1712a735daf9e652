class A {
  void v() { }
  int f(int x) {
    if (v()) {
      x = q;
      { { while (v()) { int y; int y; } } }
    } else {
      for (x = z; v(); x = u) { case 1: { x = 2; } }
    }
    switch (x) { case 1: { x = 1; } case x: { } default: { } default: { } }
    return x;
  }
};
