class A {
  int f(int x) {
    int y = 0;
    y = y + missing0;
    y = y + missing1;
    y = y + missing2;
    y = y + missing3;
    y = y + missing4;
    y = y + missing5;
    y = y + missing6;
    y = y + missing7;
    return y;
  }
};
