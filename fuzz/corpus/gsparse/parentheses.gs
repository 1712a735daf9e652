class A {
  int f(int x) {
    int y;
    y = ((((x + 0))));
    y = -(x) * ((y) << (1));
    y = ((x), (y));
    return (((y)));
  }
};
